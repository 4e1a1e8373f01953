#pragma once
// Runs the built vorn-host as a child process, as a user would, and collects
// its exit status, standard output and standard error.
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::host::testing {

struct HostRun {
  int status = -1;  // exit status; -1 when ended by a signal
  std::string out;
  std::string err;

  nlohmann::json json() const { return nlohmann::json::parse(out); }
  // The lines of `text`, without their line feeds.
  static std::vector<std::string> lines(const std::string& text);
};

struct HostEnvironment {
  std::optional<std::string> stdin_text;
  // Variables to set (or, when empty, remove) on top of the test's own environment.
  std::map<std::string, std::string> set;
};

HostRun run_host(const std::vector<std::string>& args, const HostEnvironment& environment = {});
// Any program (looked up on PATH when `argv[0]` has no slash); status 127
// when it cannot be started.
HostRun run_program(std::vector<std::string> argv, const HostEnvironment& environment = {});

// Starts the host without waiting (its standard streams on /dev/null), for
// tests that act on it while it runs; -1 when it cannot be started.
pid_t start_host(const std::vector<std::string>& args, const HostEnvironment& environment = {});
// Its exit status, or -1 when it ended by a signal.
int wait_host(pid_t pid);

// Paths of what the tests run, fixed at build time.
std::string retired_plugin();
std::string probe_plugin();
std::string no_entry_point_library();
std::string hostile_plugin();
// Empty when the example plug-in is not part of this build.
std::string example_plugin();

// A fresh folder in the system's temporary one, removed with everything in
// it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& stem);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file in a fresh temporary folder (`name` may hold subfolders), removed
// with the folder when the test program ends.
std::string write_temp_file(const std::string& name, const std::string& contents);
std::string read_whole_file(const std::string& path);
std::string sha256_hex(const std::string& bytes);

}  // namespace vorn::host::testing
