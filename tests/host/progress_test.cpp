// The progress line on a real terminal (a tmux pane): drawn, never wider
// than the pane, never sharing a line with other output, gone at the end.
// Skipped where tmux is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host_process.h"

namespace vorn::host::testing {
namespace {

class TmuxPane {
 public:
  explicit TmuxPane(int columns) : socket_("vorn-progress-" + std::to_string(::getpid())) {
    const HostRun started = tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", "40", "sh"});
    available_ = started.status == 0;
    if (available_) tmux({"set-option", "-g", "history-limit", "10000"});
  }
  ~TmuxPane() {
    if (available_) tmux({"kill-server"});
  }
  bool available() const { return available_; }

  HostRun tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return run_program(args);
  }

  // Runs `command` in the pane with everything it writes to the terminal
  // logged to `log` (the logging is in place before it starts); returns once
  // it has ended.
  void run(const std::string& command, const std::string& log) const {
    tmux({"pipe-pane", "-o", "cat > " + log});
    tmux({"send-keys", command + "; tmux -L " + socket_ + " wait-for -S finished", "Enter"});
    tmux({"wait-for", "finished"});
    tmux({"pipe-pane"});
  }
  // The whole pane, wrapped lines joined.
  std::string screen() const { return tmux({"capture-pane", "-p", "-J", "-S", "-"}).out; }

 private:
  std::string socket_;
  bool available_ = false;
};

TEST(HostProgress, OneLineInAPaneClearedBeforeOtherOutput) {
  constexpr int kColumns = 30;
  const TmuxPane pane(kColumns);
  if (!pane.available()) GTEST_SKIP() << "tmux is not available";
  const std::string log = write_temp_file("pane.log", "");
  const std::string done = write_temp_file("pane.done", "");
  // Standard output and standard error both on the pane, as a user sees them.
  pane.run(std::string("LSAN_OPTIONS=use_tls=0 ") + VORN_HOST_EXECUTABLE + " bench " + retired_plugin() +
               " --queries 3 --nonces 4 --jobs 2; echo status $? > " + done,
           log);
  ASSERT_EQ(read_whole_file(done), "status 0\n");

  // Every drawing of the line fits the pane: the terminal never wraps it.
  const std::string raw = read_whole_file(log);
  const std::string clear = "\r\033[K";
  std::size_t drawings = 0;
  for (std::size_t at = raw.find(clear); at != std::string::npos; at = raw.find(clear, at + 1)) {
    const std::size_t start = at + clear.size();
    const std::string line = raw.substr(start, raw.find_first_of("\r\n\033", start) - start);
    if (line.find("/4 rounds") == std::string::npos) continue;
    EXPECT_LT(line.size(), std::size_t(kColumns)) << line;
    ++drawings;
  }
  EXPECT_GE(drawings, 5u) << raw;  // before the first round and after each

  // What stays on the screen: the JSON lines whole, then the summary; no
  // trace of the progress line.
  std::size_t json_lines = 0;
  for (const std::string& line : HostRun::lines(pane.screen())) {
    EXPECT_EQ(line.find("/4 rounds"), std::string::npos) << line;
    if (line.find('{') == std::string::npos) continue;
    EXPECT_TRUE(line.starts_with("{")) << line;
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    ++json_lines;
  }
  EXPECT_EQ(json_lines, 4u);
}

}  // namespace
}  // namespace vorn::host::testing
