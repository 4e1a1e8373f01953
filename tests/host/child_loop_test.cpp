// The host's loop over its children, in-process: what children send arrives
// whole, and a wait that fails leaves no child running or unreaped.
#include "host/child_loop.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vorn::host {
namespace {

// A child that writes `text` on its channel, then waits to be killed when
// `linger`, else ends.
pid_t start_child(ChildLoop& loop, const std::string& text, bool linger, std::string& received, bool& ended) {
  auto channel = make_channel(true);
  EXPECT_TRUE(channel.ok());
  const Inherited kept[] = {{channel->write.get(), 3}};
  auto pid = spawn({kept, false}, [&] {
    (void)write_all(3, text);
    if (linger)
      for (;;) ::pause();
    return 0;
  });
  EXPECT_TRUE(pid.ok());
  loop.add_child(*pid, {SIGKILL, false});
  loop.add_stream(std::move(channel->read), [&received, &ended](std::string_view bytes) {
    if (bytes.empty()) ended = true;
    received.append(bytes);
  });
  return *pid;
}

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(HostChildLoop, DeliversEachChildsBytesThenItsEnd) {
  ChildLoop loop;
  std::vector<std::string> received(3);
  bool ended[3] = {};
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i)
    pids.push_back(start_child(loop, std::string(100000 * (i + 1), char('a' + i)), false, received[i], ended[i]));
  while (loop.streams_open()) {
    ASSERT_TRUE(loop.wait({.timeout_ms = 10000}).ok());
    loop.read_ready();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(received[i], std::string(100000 * (i + 1), char('a' + i)));
    EXPECT_TRUE(ended[i]);
    auto end = loop.reap(pids[i]);
    ASSERT_TRUE(end.ok());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 0);
  }
}

// A wait that fails (here: more descriptors to watch than the process may
// hold, EINVAL) ends and reaps every child before it returns its error.
TEST(HostChildLoop, AFailedWaitEndsAndReapsEveryChild) {
  ChildLoop loop;
  std::vector<std::string> received(3);
  bool ended[3] = {};
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) pids.push_back(start_child(loop, "x", true, received[i], ended[i]));
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit lowered = limit;
  lowered.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto waited = loop.wait({.timeout_ms = 10000});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_FALSE(waited.ok());
  EXPECT_NE(std::string(waited.error().message()).find("cannot wait for the child processes"), std::string::npos)
      << waited.error().message();
  for (pid_t pid : pids) EXPECT_TRUE(reaped(pid)) << pid;
}

}  // namespace
}  // namespace vorn::host
