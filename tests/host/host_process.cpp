/*
 * Runs programs as child processes with chosen arguments, environment and standard streams, and
 * hands tests the exit status and output. A waited run passes through files: the input is written
 * first, the child gets it and two output files as its streams, and those are read back once the
 * child has ended. A host started without waiting has no such files, and its pid must go to the
 * wait function to be reaped. Both ways share one fork-and-exec step.
 */
#include "host_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vorn::host::testing {
namespace {

// A file that cannot be opened reads as empty text, not as an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One folder for the whole test program, removed when it ends.
const std::filesystem::path& temp_dir() {
  static const TempDir kDir("vorn-host-test");
  return kDir.path();
}

}  // namespace

TempDir::TempDir(const std::string& stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so the pattern is a writable string and the path is
  // taken from it only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw, which in a destructor would end the
  // program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> HostRun::lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  // A last line without a line feed still counts: "a\nb" and "a\nb\n" both give two lines, and
  // empty text gives none.
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::string write_temp_file(const std::string& name, const std::string& contents) {
  const std::filesystem::path path = temp_dir() / name;
  std::filesystem::create_directories(path.parent_path());
  // The unnamed stream closes at the end of the statement, so the contents are flushed before a
  // child can open the path.
  std::ofstream(path, std::ios::binary) << contents;
  return path.string();
}

std::string read_whole_file(const std::string& path) { return read_file(path); }

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  char pair[3];
  for (unsigned char byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

namespace {

// The environment of the test with `environment` applied.
std::vector<std::string> environment_text(const HostEnvironment& environment) {
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string item = *entry;
    const std::string key = item.substr(0, item.find('='));
    // Names in the set are dropped here whatever their value, so none appears twice. With A=0 and
    // C=3 inherited, setting A to 1 leaves C=3, then A=1.
    if (!environment.set.contains(key)) env_text.push_back(item);
  }
  for (const auto& [key, value] : environment.set)
    if (!value.empty()) env_text.push_back(key + "=" + value);
  return env_text;
}

// The result borrows the strings' buffers, so `texts` must outlive it unchanged; exec needs the
// closing null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Runs a program with its standard streams on the three files.
pid_t exec_program(std::vector<std::string> argv_text, const HostEnvironment& environment, const std::string& in_path,
                   const std::string& out_path, const std::string& err_path) {
  // Built before the fork, so the child need not allocate while a lock copied from another thread
  // may be held for ever.
  std::vector<std::string> env_text = environment_text(environment);
  std::vector<char*> argv_ptrs = pointers(argv_text);
  std::vector<char*> env_ptrs = pointers(env_text);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers, which would otherwise remove the temporary folder the parent
    // still uses.
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execvpe(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  return pid;
}

std::vector<std::string> host_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{VORN_HOST_EXECUTABLE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  return argv_text;
}

}  // namespace

HostRun run_host(const std::vector<std::string>& args, const HostEnvironment& environment) {
  return run_program(host_argv(args), environment);
}

HostRun run_program(std::vector<std::string> argv, const HostEnvironment& environment) {
  static int counter = 0;
  const std::string stem = "run" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  const std::filesystem::path out_path = temp_dir() / (stem + ".out");
  const std::filesystem::path err_path = temp_dir() / (stem + ".err");
  const std::string in_path = write_temp_file(stem + ".in", environment.stdin_text.value_or(""));

  const std::string program = argv[0];
  const pid_t pid = exec_program(std::move(argv), environment, in_path, out_path.string(), err_path.string());
  HostRun run;
  int status = 0;
  // The pid is tested first because waitpid(-1) would wait for any child.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "cannot run " << program;
    return run;
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

pid_t start_host(const std::vector<std::string>& args, const HostEnvironment& environment) {
  return exec_program(host_argv(args), environment, "/dev/null", "/dev/null", "/dev/null");
}

int wait_host(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string retired_plugin() { return VORN_RETIRED_PLUGIN; }
std::string probe_plugin() { return VORN_PROBE_PLUGIN; }
std::string no_entry_point_library() { return VORN_NO_ENTRY_POINT_LIBRARY; }
std::string hostile_plugin() { return VORN_HOSTILE_PLUGIN; }
std::string example_plugin() { return VORN_EXAMPLE_PLUGIN; }

}  // namespace vorn::host::testing
