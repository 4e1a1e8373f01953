// The progress line on a real terminal (a tmux pane): drawn, never wider
// than the pane, never sharing a line with other output, gone at the end
// (skipped where tmux is not installed); the phases of run and generate on a
// pseudo-terminal's standard error, and nothing of it off a terminal or
// beside JSON.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

struct TerminalRun {
  int status = -1;
  std::string terminal;  // what reached the terminal: standard error
  std::string out;       // standard output, a file
};

// Runs the host with standard error on a pseudo-terminal of 120 columns and
// standard output in a file.
TerminalRun run_on_terminal(const std::vector<std::string>& args) {
  TerminalRun run;
  int controller = -1, terminal = -1;
  winsize size{};
  size.ws_col = 120;
  size.ws_row = 40;
  if (::openpty(&controller, &terminal, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return run;
  }
  const std::string out_path = write_temp_file("terminal.out", "");
  std::vector<std::string> words{VORN_HOST_EXECUTABLE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_TRUNC);
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (out < 0 || nothing < 0 || ::dup2(nothing, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(terminal, 2) < 0) _exit(126);
    ::close(controller);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(terminal);
  // Read until every writer has let go of the terminal (EIO then).
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(controller, buffer, sizeof buffer);
    if (got > 0) run.terminal.append(buffer, std::size_t(got));
    else if (got < 0 && errno == EINTR) continue;
    else break;
  }
  ::close(controller);
  int wait_status = 0;
  if (pid > 0 && ::waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status))
    run.status = WEXITSTATUS(wait_status);
  run.out = read_whole_file(out_path);
  return run;
}

TEST(HostProgress, RunAndGenerateShowTheirPhasesOnATerminalOnly) {
  const std::string clear = "\r\033[K";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> phases;
  };
  const Case cases[] = {
      {{"run", retired_plugin(), "--queries", "50", "--baseline"},
       {"setting up the GPU", "loading the GPU module", "generating the instance", "loading the plug-in",
        "calling the plug-in", "scoring the solutions", "computing the exact baseline"}},
      {{"generate", "--queries", "50"},
       {"setting up the GPU", "generating the instance", "reading back the database", "reading back the queries"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const TerminalRun shown = run_on_terminal(c.args);
    ASSERT_EQ(shown.status, 0) << shown.terminal;
    // Each phase named in turn on a redrawn line, the line cleared at the end.
    std::size_t at = 0;
    for (const std::string& phase : c.phases) {
      const std::size_t found = shown.terminal.find(": " + phase, at);
      ASSERT_NE(found, std::string::npos) << phase << " after " << at << " in " << shown.terminal;
      EXPECT_LT(shown.terminal.rfind(clear, found), found) << phase;
      at = found;
    }
    EXPECT_TRUE(shown.terminal.ends_with(clear)) << shown.terminal;
    EXPECT_EQ(shown.out.find('\033'), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find(c.phases.back()), std::string::npos) << shown.out;

    // Beside JSON, and off a terminal: none of it.
    std::vector<std::string> json = c.args;
    json.push_back("--json");
    const TerminalRun quiet = run_on_terminal(json);
    ASSERT_EQ(quiet.status, 0) << quiet.terminal;
    EXPECT_EQ(quiet.terminal, "");
    EXPECT_FALSE(nlohmann::json::parse(quiet.out, nullptr, false).is_discarded()) << quiet.out;
    const HostRun piped = run_host(c.args);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
  }
}

}  // namespace
}  // namespace vorn::host::testing
