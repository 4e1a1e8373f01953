// Errors a user can act on: one line on standard error, exit status 2 and
// nothing on standard output.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "host_process.h"

namespace vorn::host::testing {
namespace {

struct BadArguments {
  const char* name;
  std::vector<std::string> args;
  const char* message_part;
};

std::vector<BadArguments> bad_argument_cases() {
  const std::string not_a_library = write_temp_file("not_a_library.so", "plain text\n");
  // The 64-byte header of a 64-bit little-endian ELF shared library for AArch64 (machine 183).
  std::string aarch64_header = std::string(
                                   "\x7f"
                                   "ELF\x02\x01\x01",
                                   7) +
                               std::string(9, '\0');
  aarch64_header += std::string("\x03\x00\xb7\x00", 4) + std::string(64 - 20, '\0');
  const std::string aarch64_library = write_temp_file("aarch64_library.so", aarch64_header);
  const std::string not_utf8 = write_temp_file("not_utf8.json", "{\"k\": \"\xff\"}");
  const std::string plugin = retired_plugin();
  return {
      {"missing_plugin", {"run", "/no/such/plugin.so"}, "does not exist"},
      {"unloadable_plugin", {"run", not_a_library}, "cannot be loaded: it is not an ELF file (it begins \"plain te\")"},
      {"foreign_architecture_plugin", {"run", aarch64_library}, "cannot be loaded: it is built for AArch64"},
      {"plugin_without_entry_point", {"run", no_entry_point_library()}, "does not export entry_point"},
      {"help_of_missing_plugin", {"help", "/no/such/plugin.so"}, "does not exist"},
      {"empty_seed", {"run", plugin, "--seed", ""}, "the seed is empty"},
      {"malformed_track", {"run", plugin, "--track", "num_queries=ten"}, "bad track"},
      {"unknown_track_key", {"run", plugin, "--track", "queries=10"}, "unknown track key"},
      {"track_without_queries", {"run", plugin, "--track", "num_queries=0"}, "no queries"},
      {"track_too_large", {"generate", "--track", "num_queries=171799"}, "above the largest supported"},
      {"queries_and_track", {"run", plugin, "--queries", "3", "--track", "num_queries=3"}, "excludes"},
      {"missing_hyperparameter_file", {"run", plugin, "--hyperparameters", "@/no/such/file.json"}, "cannot be opened"},
      {"hyperparameters_not_utf8", {"call", plugin, "--hyperparameters", "@" + not_utf8}, "not UTF-8"},
      {"unknown_device", {"run", plugin, "--device", "tpu"}, "unknown device 'tpu'"},
      {"absent_device_ordinal", {"run", plugin, "--ordinal", "7"}, "there is no GPU device 7"},
      {"negative_fuel", {"run", plugin, "--fuel", "-1"}, "--fuel"},
      {"negative_memory_budget", {"run", plugin, "--memory-budget", "-1"}, "--memory-budget"},
      {"negative_timeout", {"run", plugin, "--timeout", "-1"}, "--timeout"},
      {"timeout_not_a_number", {"run", plugin, "--timeout", "nan"}, "--timeout"},
      // The bound in the digits the option takes, never 1e+09.
      {"timeout_in_exponent_form",
       {"run", plugin, "--timeout", "1e8"},
       "'1e8' is not a number of seconds from 0 to 1000000000"},
      {"memory_limit_in_process", {"run", plugin, "--host-memory-limit", "100000000", "--in-process"}, "--in-process"},
      {"bad_shard", {"bench", plugin, "--shard", "3/2"}, "bad shard"},
      // Refused before any round runs: nothing on standard output.
      {"unwritable_export",
       {"bench", plugin, "--queries", "3", "--nonces", "2", "--export-markdown", "/no/such/dir/rounds.md"},
       "cannot write '/no/such/dir/rounds.md': No such file or directory"},
      {"unknown_subcommand", {"race", plugin}, "subcommand"},
      {"missing_solution_file", {"evaluate", "@/no/such/solution"}, "cannot be opened"},
      {"instance_beyond_memory_budget",
       {"run", plugin, "--queries", "10", "--memory-budget", "1000"},
       "does not fit in the device memory budget"},
  };
}

// Errors name the subcommand they come from.
std::string prefix_of(const std::vector<std::string>& args) {
  for (const char* command : {"run", "call", "bench", "summarize", "compare", "generate", "evaluate", "help"})
    if (!args.empty() && args[0] == command) return std::string("vorn-host ") + command + ": ";
  return "vorn-host: ";
}

TEST(HostErrors, EachBadArgumentGivesOneLineAndStatusTwo) {
  for (const BadArguments& bad : bad_argument_cases()) {
    SCOPED_TRACE(bad.name);
    const HostRun run = run_host(bad.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    ASSERT_EQ(HostRun::lines(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(run.err.starts_with(prefix_of(bad.args))) << run.err;
    EXPECT_NE(run.err.find(bad.message_part), std::string::npos) << run.err;
  }
}

// Numbers and names a user mistypes: the exact line, naming the option and
// its range, or suggesting the nearest name and pointing at the help.
TEST(HostErrors, MistypedNumbersAndNamesGetExactMessages) {
  const std::string plugin = retired_plugin();
  const std::string range = " is not an integer from 1 to 171798\n";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"run", plugin, "--queries", "-1"}, "vorn-host run: --queries: '-1'" + range},
      {{"run", plugin, "--queries", "+5"}, "vorn-host run: --queries: '+5'" + range},
      {{"run", plugin, "--queries", "0x10"}, "vorn-host run: --queries: '0x10'" + range},
      {{"run", plugin, "--queries", "2.5"}, "vorn-host run: --queries: '2.5'" + range},
      {{"run", plugin, "--queries", "1e3"}, "vorn-host run: --queries: '1e3'" + range},
      {{"run", plugin, "--queries", "171799"}, "vorn-host run: --queries: '171799'" + range},
      {{"run", plugin, "--queries", "99999999999999999999"},
       "vorn-host run: --queries: '99999999999999999999'" + range},
      {{"bench", plugin, "--nonces", "0"}, "vorn-host bench: --nonces: '0' is not an integer from 1 to 4294967295\n"},
      {{"bench", plugin, "--jobs", "1025"}, "vorn-host bench: --jobs: '1025' is not an integer from 1 to 1024\n"},
      {{"run", plugin, "--fuel", "-1"},
       "vorn-host run: --fuel: '-1' is not an integer from 0 to 9223372036854775807\n"},
      {{"call", plugin, "--fuel", "abc"},
       "vorn-host call: --fuel: 'abc' is not an integer from 0 to 9223372036854775807\n"},
      {{"run", plugin, "--fuel", "18446744073709551616"},
       "vorn-host run: --fuel: '18446744073709551616' is not an integer from 0 to 9223372036854775807\n"},
      {{"run", plugin, "--memory-budget", "18446744073709551616"},
       "vorn-host run: --memory-budget: '18446744073709551616' is not an integer from 0 to 18446744073709551615\n"},
      {{"genrate"}, "vorn-host: unknown subcommand 'genrate'; did you mean 'generate'? (see vorn-host --help)\n"},
      {{"--frob"}, "vorn-host: unknown option '--frob' (see vorn-host --help)\n"},
      {{},
       "vorn-host: a subcommand is required: run, call, bench, summarize, compare, plot, generate, evaluate or help "
       "(see "
       "vorn-host --help)\n"},
      {{"run", plugin, "--quereis", "10"},
       "vorn-host run: unknown option '--quereis'; did you mean '--queries'? (see vorn-host run --help)\n"},
      {{"bench", plugin, "--in-process"},
       "vorn-host bench: unknown option '--in-process' (see vorn-host bench --help)\n"},
      {{"bench", plugin, "--json"}, "vorn-host bench: unknown option '--json' (see vorn-host bench --help)\n"},
      {{"generate", "extra"}, "vorn-host generate: unexpected argument 'extra' (see vorn-host generate --help)\n"},
      {{"run"}, "vorn-host run: PLUGIN is required (see vorn-host run --help)\n"},
      {{"run", plugin, "--queries"}, "vorn-host run: --queries: the value is missing (see vorn-host run --help)\n"},
      {{"bench", plugin, "--nonces="},
       "vorn-host bench: --nonces: the value is missing (see vorn-host bench --help)\n"},
      // CLI11 would take the next option as the value, and write into "./--json".
      {{"generate", "--out", "--json"},
       "vorn-host generate: --out: the value is missing before '--json' (see vorn-host generate --help)\n"},
      {{"help", "--plugin"}, "vorn-host help: --plugin: the value is missing (see vorn-host help --help)\n"},
      {{"summarize", "/dev/null"},
       "vorn-host summarize: '/dev/null' holds no rounds: nothing to summarize (a shard that failed before its "
       "first round writes none)\n"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.message);
    const HostRun run = run_host(bad.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(run.err, bad.message);
  }
}

// An instance beyond the software GPU's memory names the setting and the need.
TEST(HostErrors, InstanceBeyondTheSoftwareGpuNamesItsMemorySetting) {
  const HostEnvironment small{{}, {{"SOFTGPU_TOTAL_MEMORY", "50M"}}};
  const std::string hint =
      "cannot generate the instance: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"the device has no memory left for the "
      "request\"); the instance alone takes 101000000 bytes of device memory: give the software GPU more with "
      "SOFTGPU_TOTAL_MEMORY (e.g. SOFTGPU_TOTAL_MEMORY=1G)\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"generate", "--queries", "1000"},
        std::vector<std::string>{"run", retired_plugin(), "--queries", "1000"}}) {
    const HostRun run = run_host(args, small);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, prefix_of(args) + hint);
  }
}

TEST(HostErrors, VersionNamesTheBuild) {
  const HostRun run = run_host({"--version"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("vorn-host ")) << run.out;
  for (const char* part : {"build seed ", "compiler Clang 14", "GPU toolkit "})
    EXPECT_NE(run.out.find(part), std::string::npos) << run.out;
  // -V is --version, on the host and on every subcommand.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-V"}, {"run", "--version"}, {"bench", "-V"}, {"summarize", "-V"}, {"help", "-V"}}) {
    SCOPED_TRACE(args[0]);
    const HostRun other = run_host(args);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, run.out);
  }
}

// Every --help ends with the exit statuses, with the command's own meaning
// of status 1 where it has one; `help CMD` is `CMD --help`.
TEST(HostErrors, EveryHelpEndsWithTheExitStatuses) {
  const std::string common_end =
      "  2      a usage error or a failure of the host, a failed write to standard output or an export included\n"
      "  128+N  ended by signal N (130: SIGINT, 143: SIGTERM)\n";
  const struct {
    const char* command;
    const char* status_one;  // empty: the command has no status 1
  } commands[] = {{"run", ""},
                  {"call", ""},
                  {"bench", "a round crashed, exited or could not be held by the host"},
                  {"summarize", "a round crashed, exited or could not be held by the host"},
                  {"generate", ""},
                  {"evaluate", "the solution is invalid"},
                  {"help", ""}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.command);
    const HostRun help = run_host({command.command, "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(help.out.ends_with(common_end)) << help.out;
    const std::size_t statuses = help.out.rfind("Exit status:\n");
    ASSERT_NE(statuses, std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("\n  1      ", statuses) != std::string::npos, *command.status_one != 0) << help.out;
    EXPECT_NE(help.out.find(command.status_one, statuses), std::string::npos) << help.out;
    const HostRun by_help = run_host({"help", command.command});
    EXPECT_EQ(by_help.status, 0) << by_help.err;
    EXPECT_EQ(by_help.out, help.out);
  }
  const HostRun top = run_host({"--help"});
  EXPECT_TRUE(top.out.ends_with(common_end)) << top.out;
  EXPECT_EQ(run_host({"help"}).out, top.out);
}

// A write to standard output that fails (here /dev/full) is a lost result:
// the command ends at once with status 2, saying so, whatever it was doing.
TEST(HostErrors, AFailedWriteToStandardOutputEndsWithStatusTwo) {
  const std::string plugin = retired_plugin();
  const HostRun bench = run_host({"bench", plugin, "--queries", "3", "--nonces", "2"});
  ASSERT_EQ(bench.status, 0) << bench.err;
  const std::string lines = write_temp_file("full_device_lines.jsonl", bench.out);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"run", plugin, "--queries", "3", "--json"},
                                               {"call", plugin, "--queries", "3"},
                                               {"bench", plugin, "--queries", "3", "--nonces", "2"},
                                               {"summarize", lines},
                                               {"generate", "--queries", "3", "--json"},
                                               {"evaluate", "--queries", "3", "--json", "x"},
                                               {"help"},
                                               {"run", "--help"},
                                               {"--version"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", VORN_HOST_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    const HostRun run = run_program(argv);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.ends_with(prefix_of(args) + "cannot write standard output: No space left on device\n"))
        << run.err;
  }
}

// A file's path given as the solution is read as the solution's text; the
// refusal says how to give the file.
TEST(HostErrors, APathGivenAsTheSolutionPointsAtTheAtForm) {
  const std::string answer = write_temp_file("answer.npy", "not really numpy");
  const HostRun run = run_host({"evaluate", "--queries", "3", answer});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("vorn-host evaluate: invalid solution: ")) << run.err;
  EXPECT_TRUE(run.err.ends_with(" ('" + answer + "' is a file: give @" + answer + " to read it)\n")) << run.err;
  // Text that names no file gets no such hint.
  EXPECT_EQ(run_host({"evaluate", "--queries", "3", "AAAA"}).err.find("is a file"), std::string::npos);
}

// Without a driver on the loader's path, --device cuda is refused in one
// line that points at the software GPU, before any round or worker starts.
TEST(HostErrors, MissingDriverIsOneLineSuggestingTheSoftwareGpu) {
  if (void* driver = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(driver);
    GTEST_SKIP() << "a driver is loaded in the test process";
  }
  if (void* driver = dlopen("libcuda.so.1", RTLD_LAZY)) {
    dlclose(driver);
    GTEST_SKIP() << "this machine has a driver on the loader's path";
  }
  // Once per host run, not once per process it would have started.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", retired_plugin(), "--device", "cuda"},
        std::vector<std::string>{"bench", retired_plugin(), "--device", "cuda", "--nonces", "3", "--jobs", "2"}}) {
    SCOPED_TRACE(args[0]);
    const HostRun run = run_host(args, HostEnvironment{{}, {{"LD_LIBRARY_PATH", ""}}});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(run.err, prefix_of(args) +
                           "--device cuda: no GPU driver library (libcuda.so.1) on the loader's path; --device soft "
                           "runs on the software GPU shipped with the host\n");
  }
}

}  // namespace
}  // namespace vorn::host::testing
