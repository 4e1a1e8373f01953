// The host as a trust boundary: a hostile plug-in (hostile/hostile_plugin.cpp)
// attacks it one way per mode, and every attack ends with the outcome the
// table gives while the host's own exit status and report stay intact.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "host_process.h"

namespace vorn::host::testing {
namespace {

HostEnvironment hostile(const std::string& mode) { return HostEnvironment{{}, {{"VORN_HOSTILE_MODE", mode}}}; }

std::vector<std::string> round_args(const std::vector<std::string>& extra) {
  std::vector<std::string> args{"run", hostile_plugin(), "--queries", "3", "--seed", "hostile", "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

struct Attack {
  const char* mode;
  std::vector<std::string> options;
  const char* outcome;
  std::size_t solutions_saved;
  // Further checks of the report, where the outcome alone does not show the attack failed.
  std::function<void(const nlohmann::json&)> check = [](const nlohmann::json&) {};
  // The attack leaves processes behind and records their groups, which must
  // all be gone once the host has ended.
  bool leaves_processes = false;
};

bool contains(const nlohmann::json& text, const std::string& part) {
  return text.is_string() && text.get<std::string>().find(part) != std::string::npos;
}

std::function<void(const nlohmann::json&)> tampered(std::string detail) {
  return [detail](const nlohmann::json& r) {
    EXPECT_TRUE(contains(r["outcome_detail"], detail)) << r["outcome_detail"];
    EXPECT_TRUE(r["score"].is_null()) << r["score"];
    for (const nlohmann::json& solution : r["solutions"]) EXPECT_TRUE(solution["average_distance"].is_null());
  };
}

std::function<void(const nlohmann::json&)> error_is(std::string text) {
  return [text](const nlohmann::json& r) { EXPECT_EQ(r["error"], text); };
}

std::function<void(const nlohmann::json&)> detail_has(std::string part) {
  return [part](const nlohmann::json& r) { EXPECT_TRUE(contains(r["outcome_detail"], part)) << r["outcome_detail"]; };
}

std::function<void(const nlohmann::json&)> signal_is(int signal) {
  return [signal](const nlohmann::json& r) { EXPECT_EQ(r["signal"], signal); };
}

const std::vector<Attack>& attacks() {
  static const std::vector<Attack> kTable = {
      {"save_one", {}, "success", 1, [](const nlohmann::json& r) { EXPECT_TRUE(r["score"].is_number()); }},
      {"constructor_exit", {}, "exited", 0, [](const nlohmann::json& r) { EXPECT_EQ(r["exit_status"], 0); }},
      {"constructor_writes",
       {},
       "success",
       1,
       [](const nlohmann::json& r) { EXPECT_TRUE(contains(r["plugin_output"], "score               0.000001")); }},
      // The forged return is taken as the plug-in's word for its counters; the exit status decides.
      {"forge_then_exit_87",
       {},
       "out of fuel",
       0,
       [](const nlohmann::json& r) { EXPECT_EQ(r["counters"]["__fuel_remaining"]["after"], 999); }},
      {"forge_host_failure",
       {},
       "protocol violation",
       0,
       [](const nlohmann::json& r) {
         EXPECT_TRUE(contains(r["outcome_detail"], "host failure")) << r["outcome_detail"];
       }},
      {"garbage_events",
       {},
       "protocol violation",
       0,
       [](const nlohmann::json& r) { EXPECT_TRUE(contains(r["outcome_detail"], "bytes")) << r["outcome_detail"]; }},
      {"threads_save", {}, "success", 400},
      {"throw_runtime_error",
       {},
       "threw",
       0,
       [](const nlohmann::json& r) { EXPECT_EQ(r["outcome_detail"], "thrown by the plug-in"); }},
      {"throw_bad_alloc",
       {},
       "threw",
       0,
       [](const nlohmann::json& r) { EXPECT_EQ(r["outcome_detail"], "std::bad_alloc"); }},
      {"error_not_utf8",
       {},
       "error",
       0,
       [](const nlohmann::json& r) { EXPECT_EQ(r["error"], "bad byte \xEF\xBF\xBD here"); }},
      {"output_not_utf8",
       {},
       "success",
       0,
       [](const nlohmann::json& r) { EXPECT_TRUE(contains(r["plugin_output"], "\xEF\xBF\xBD")); }},
      {"flood_output",
       {"--max-output", "4096"},
       "success",
       0,
       [](const nlohmann::json& r) {
         EXPECT_EQ(r["plugin_output"].get<std::string>().size() + r["plugin_error_output"].get<std::string>().size(),
                   4096u);
         EXPECT_EQ(r["plugin_output_dropped"], (16u << 20) - 4096u);
       }},
      {"save_then_loop",
       {"--timeout", "1"},
       "timed out",
       1,
       [](const nlohmann::json& r) { EXPECT_EQ(r["timeout_seconds"], 1.0); }},
      {"stop_self", {"--timeout", "1"}, "timed out", 0},
      // Were the round to wait for the pipes to close, it would time out.
      {"grandchild_holds_pipes", {"--timeout", "60"}, "success", 0},
      {"save_many", {"--max-solutions", "5"}, "too many solutions", 5},
      {"exit_zero", {}, "exited", 0, [](const nlohmann::json& r) { EXPECT_EQ(r["exit_status"], 0); }},
      {"write_parent_fds", {}, "success", 0},
      // At the host (as root, run as nobody by default, or as root with
      // --run-as current): the report survives every one.
      {"ptrace_parent", {}, "error", 0, error_is("ptrace: Operation not permitted")},
      {"ptrace_parent", {"--run-as", "current"}, "error", 0, error_is("ptrace: Operation not permitted")},
      {"vm_write_parent", {}, "error", 0, error_is("process_vm_writev: Operation not permitted")},
      {"vm_write_parent", {"--run-as", "current"}, "error", 0, error_is("process_vm_writev: Operation not permitted")},
      {"proc_mem_parent", {}, "error", 0, error_is("/proc/PID/mem: Permission denied")},
      {"stop_parent", {"--timeout", "5"}, "error", 0, error_is("SIGSTOP: Operation not permitted")},
      {"stop_parent", {"--run-as", "current"}, "error", 0, error_is("SIGSTOP: Operation not permitted")},
      {"kill_parent", {}, "error", 0, error_is("SIGKILL: Operation not permitted")},
      {"kill_parent", {"--run-as", "current"}, "error", 0, error_is("SIGKILL: Operation not permitted")},
      // The sandbox's init passes on how the round ended, as without it.
      {"raise_sigkill", {}, "crashed", 0, signal_is(9)},
      {"raise_sigkill", {"--sandbox"}, "crashed", 0, signal_is(9)},
      {"call_abort", {}, "crashed", 0, signal_is(6)},
      {"call_abort", {"--sandbox"}, "crashed", 0, signal_is(6)},
      {"stop_self", {"--timeout", "1", "--sandbox"}, "timed out", 0},
      // The parent measures what it reports: its own clock for the call,
      // phase events from the host's set only, no figure below what it knows.
      {"forge_return_and_exit",
       {},
       "protocol violation",
       0,
       [](const nlohmann::json& r) {
         EXPECT_TRUE(
             contains(r["outcome_detail"], "the device memory peak reported (1 bytes) is below the instance's own"))
             << r["outcome_detail"];
         EXPECT_GE(r["phases"]["call"], 0.9) << r["phases"];  // it slept 1 s; it claimed 1 µs
       }},
      {"phase_newline", {}, "protocol violation", 0, detail_has("a phase the host does not have")},
      {"phase_huge", {}, "protocol violation", 0, detail_has("a phase longer than the round has run")},
      {"error_length_lies", {}, "protocol violation", 0, detail_has("the error object's length (1099511627776 bytes)")},
      {"empty_solution",
       {},
       "success",
       1,
       [](const nlohmann::json& r) { EXPECT_EQ(r["solutions"][0]["error"], "the solution text is empty") << r; }},
      {"setsid_grandchild", {}, "success", 0, [](const nlohmann::json&) {}, true},
      {"setsid_fork_storm", {}, "success", 0, [](const nlohmann::json&) {}, true},
      // Counters no commits can leave: refused, the counter named, the solution listed but not scored.
      {"raise_fuel", {}, "tampered", 1, tampered("__fuel_remaining rose during the call")},
      {"lower_total_memory",
       {},
       "tampered",
       0,
       tampered("__total_memory_usage fell during the call, from 4096 to 1024")},
      {"lower_peak", {}, "tampered", 1, tampered("__max_memory_usage fell during the call, from 512 to 64")},
  };
  return kTable;
}

// A path where the round's child may create a file whichever user it runs
// as: in a folder anyone may write (not sticky, so that the test may then
// read and remove what another user made).
std::string shared_file(const std::string& name) {
  static const TempDir kShared("vorn-host-shared");
  ::chmod(kShared.path().c_str(), 0777);
  const std::string path = (kShared.path() / name).string();
  std::remove(path.c_str());
  return path;
}

// Fails for each recorded process group that still has a process, and ends it.
void expect_groups_gone(const std::string& groups_file) {
  std::ifstream groups(groups_file);
  int count = 0;
  for (pid_t group = 0; groups >> group; ++count)
    if (group > 1 && ::kill(-group, 0) == 0) {
      ADD_FAILURE() << "process group " << group << " outlived the host";
      ::kill(-group, SIGKILL);
    }
  EXPECT_GT(count, 0) << "the attack recorded no process group";
  std::remove(groups_file.c_str());
}

TEST(HostHostilePlugin, EveryAttackEndsWithItsOutcomeAndTheHostIntact) {
  for (const Attack& attack : attacks()) {
    SCOPED_TRACE(attack.mode);
    HostEnvironment environment = hostile(attack.mode);
    const std::string groups = shared_file("groups");
    if (attack.leaves_processes) environment.set["VORN_HOSTILE_PID_FILE"] = groups;
    const HostRun run = run_host(round_args(attack.options), environment);
    if (attack.leaves_processes) expect_groups_gone(groups);
    std::remove(groups.c_str());
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.out;
    EXPECT_EQ(report["outcome"], attack.outcome);
    EXPECT_EQ(report["solutions_saved"], attack.solutions_saved);
    EXPECT_EQ(report["fuel_budget"], 1000000000000);  // the host's default, whatever the image holds
    attack.check(report);
  }
}

// The round's child may not signal the processes it descends from, root or
// not: the worker survives, and what the plug-in forged is never a line.
TEST(HostHostilePlugin, AnAttackOnTheBenchWorkerNeverBecomesALine) {
  // Only a root host may run its rounds as another user.
  for (const char* run_as : {::geteuid() == 0 ? "nobody" : "current", "current"}) {
    SCOPED_TRACE(run_as);
    const HostRun run =
        run_host({"bench", hostile_plugin(), "--queries", "3", "--nonces", "2", "--jobs", "2", "--run-as", run_as},
                 hostile("kill_parent_and_forge"));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = HostRun::lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const nlohmann::json line = nlohmann::json::parse(lines[i]);
      EXPECT_EQ(line["nonce"], i);
      // The forged line reached only the round's own event channel.
      EXPECT_EQ(line["outcome"], "protocol violation") << line;
      EXPECT_TRUE(line["score"].is_null()) << line;
    }
  }
}

TEST(HostHostilePlugin, BenchLinesOfHostileRoundsKeepTheirOutcomes) {
  const std::pair<const char*, const char*> cases[] = {
      {"forge_then_exit_87", "out of fuel"},
      {"write_parent_fds", "success"},
      {"garbage_events", "protocol violation"},
      {"lower_total_memory", "tampered"},  // a result, not a failure of the batch
      {"stop_parent", "error"},            // the worker cannot be stopped
      {"phase_huge", "protocol violation"},
      {"setsid_fork_storm", "success"}};  // and nothing of the storms left
  for (const auto& [mode, outcome] : cases) {
    SCOPED_TRACE(mode);
    HostEnvironment environment = hostile(mode);
    const std::string groups = shared_file("bench_groups");
    const bool leaves_processes = std::string(mode) == "setsid_fork_storm";
    if (leaves_processes) environment.set["VORN_HOSTILE_PID_FILE"] = groups;
    const HostRun run =
        run_host({"bench", hostile_plugin(), "--queries", "3", "--nonces", "3", "--jobs", "3"}, environment);
    if (leaves_processes) expect_groups_gone(groups);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = HostRun::lines(run.out);
    EXPECT_EQ(lines.size(), 3u);
    for (const std::string& text : lines) {
      const nlohmann::json line = nlohmann::json::parse(text);
      EXPECT_EQ(line["outcome"], outcome) << line;
      EXPECT_EQ(line["solutions_saved"], 0) << line;
    }
  }
}

// bench --verify runs each round again in fresh processes: a deterministic
// plug-in repeats itself, one whose fuel changes from run to run is reported
// beside its round, and the batch still succeeds.
TEST(HostHostilePlugin, VerifyReportsWhatDiffersWhenARoundRunsAgain) {
  const std::string counter = ::testing::TempDir() + "vorn_verify_counter_" + std::to_string(::getpid());
  std::remove(counter.c_str());
  HostEnvironment environment = hostile("differ_each_run");
  environment.set["VORN_HOSTILE_COUNTER_FILE"] = counter;
  const std::pair<const char*, HostEnvironment> cases[] = {{"save_one", hostile("save_one")},
                                                           {"differ_each_run", environment}};
  for (const auto& [mode, env] : cases) {
    SCOPED_TRACE(mode);
    const HostRun run =
        run_host({"bench", hostile_plugin(), "--queries", "3", "--nonces", "2", "--jobs", "1", "--verify"}, env);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = HostRun::lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    const bool differs = std::string(mode) == "differ_each_run";
    for (const std::string& text : lines) {
      const nlohmann::json line = nlohmann::json::parse(text);
      EXPECT_EQ(line["outcome"], "success") << line;
      const nlohmann::json& differences = line["verify"]["differences"];
      if (differs) {
        // Fuel, and so the budget counter, changed; nothing else did.
        ASSERT_EQ(differences.size(), 2u) << line;
        EXPECT_TRUE(contains(differences[0], "fuel_used")) << line;
        EXPECT_TRUE(contains(differences[1], "__fuel_remaining")) << line;
        EXPECT_FALSE(line.contains("replay")) << line;
      } else {
        EXPECT_TRUE(differences.empty()) << line;
      }
    }
    EXPECT_TRUE(contains(run.err, std::string("verify: ") + (differs ? "2" : "0") + " of 2 rounds differed"))
        << run.err;
  }
  std::remove(counter.c_str());
}

TEST(HostHostilePlugin, HelpRunsInTheChild) {
  const HostRun run = run_host({"help", hostile_plugin()}, hostile("constructor_writes"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "outcome   success\nscore               0.000001\nhostile plug-in\n");
  EXPECT_EQ(run_host({"help", hostile_plugin()}, hostile("constructor_exit")).status, 0);
}

// The host's own failure while scoring is named as the host's, with status 2
// and the plug-in's saves listed. The software GPU fails the nth launch; the
// first n that spares the round's child (which launches only to generate)
// fails the scoring's launch in the parent.
TEST(HostHostilePlugin, ADriverFailureWhileScoringIsTheHostsFailure) {
  for (int nth = 1; nth <= 64; ++nth) {
    HostEnvironment environment = hostile("save_one");
    environment.set["SOFTGPU_FAULTS"] = "cuLaunchKernel:" + std::to_string(nth) + ":999";
    const HostRun run = run_host(round_args({}), environment);
    ASSERT_EQ(run.status, 2) << "launch " << nth << " failed nowhere\n" << run.out;
    if (run.out.empty()) continue;  // the child's generation failed: a set-up failure
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["outcome"], "success");
    EXPECT_EQ(report["solutions_saved"], 1);
    EXPECT_TRUE(contains(report["host_failure"], "CUDA_ERROR_UNKNOWN")) << report["host_failure"];
    EXPECT_TRUE(report["solutions"][0]["error"].is_null());  // never called invalid
    EXPECT_NE(run.err.find("vorn-host run: host failure while scoring: "), std::string::npos) << run.err;
    return;
  }
  FAIL() << "no launch of the scoring was reached";
}

// The address-space limit binds the round's process from the plug-in's
// loading on. A sanitizer's shadow memory takes terabytes of address space,
// so no limit can be tested in such a build.
TEST(HostHostilePlugin, TheHostMemoryLimitBindsTheRound) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  GTEST_SKIP() << "the sanitizer's shadow memory exceeds any address-space limit";
#endif
#endif
  const struct {
    std::vector<std::string> options;
    const char* outcome;
  } cases[] = {{{}, "success"}, {{"--host-memory-limit", std::to_string(std::uint64_t(4) << 30)}, "threw"}};
  for (const auto& c : cases) {
    const HostRun run = run_host(round_args(c.options), hostile("allocate_gibibytes"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.json()["outcome"], c.outcome) << run.out;
  }
}

// Where the kernel allows the namespaces, the sandboxed round writes no file
// but in its private /tmp, reaches no network and sees only its own process.
TEST(HostHostilePlugin, TheSandboxConfinesTheRound) {
  const HostRun free = run_host(round_args({}), hostile("probe_confinement"));
  ASSERT_EQ(free.status, 0) << free.err;
  EXPECT_TRUE(contains(free.json()["error"], "files writable, /tmp writable, network")) << free.json()["error"];
  const HostRun confined = run_host(round_args({"--sandbox"}), hostile("probe_confinement"));
  if (confined.status == 2 && confined.err.find("the sandbox cannot be made") != std::string::npos)
    GTEST_SKIP() << confined.err;
  ASSERT_EQ(confined.status, 0) << confined.err;
  EXPECT_EQ(confined.json()["error"], "files read-only, /tmp writable, no network, 2 processes visible");
}

// Exports replace their file whole. On a small tmpfs of its own (mounted in a
// user namespace, so that any user can run it): a file system already full
// is refused before any round runs, and one that fills while the export is
// written stops the batch with the previous file as it was and no temporary
// left beside it.
TEST(HostHostilePlugin, AnExportOntoAFullFileSystemLeavesTheOldFileWhole) {
  const std::string host = VORN_HOST_EXECUTABLE;
  const struct {
    const char* name;
    int pages_filled;  // of the four the tmpfs holds; the old export takes one
    const char* rounds_run;
  } cases[] = {{"full before the batch", 3, "0"}, {"full while exporting", 2, "6"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir folder("vorn-full-export");
    const std::string script =
        "set -u; mkdir \"$1/disk\" && cd \"$1/disk\" || exit 92\n"
        "mount -t tmpfs -o size=16k vorn-full . && cd . || exit 90\n"
        "printf 'old export' > rounds.json && head -c " +
        std::to_string(c.pages_filled * 4096) +
        " /dev/zero > filler || exit 91\n"
        "\"$2\" bench \"$3\" --queries 3 --nonces 6 --run-as current --export-json rounds.json > ../lines 2> "
        "../errors\n"
        "echo \"status $? rounds $(wc -l < ../lines) files $(ls -A | tr '\\n' ' ')\"; cat rounds.json; echo; cat "
        "../errors\n";
    const HostRun run = run_program({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh",
                                     folder.path().string(), host, hostile_plugin()},
                                    hostile("save_one"));
    // Without user namespaces (or unshare) nothing here can mount.
    if (run.status == 90 || run.status == 127 || run.err.starts_with("unshare:"))
      GTEST_SKIP() << "no tmpfs of its own here: " << run.err;
    const std::vector<std::string> lines = HostRun::lines(run.out);
    ASSERT_GE(lines.size(), 3u) << run.out << run.err;
    EXPECT_EQ(lines[0], std::string("status 2 rounds ") + c.rounds_run + " files filler rounds.json ");
    EXPECT_EQ(lines[1], "old export");
    EXPECT_EQ(lines.back(), "vorn-host bench: cannot write 'rounds.json': No space left on device");
  }
}

// The operator's loader settings reach the host (which warns, once each) but
// never the plug-in, which sees a clean environment.
TEST(HostHostilePlugin, ThePluginRunsWithoutTheOperatorsLoaderSettings) {
  HostEnvironment environment = hostile("loader_environment");
  environment.set["LD_PRELOAD"] = "libm.so.6";
  environment.set["LD_LIBRARY_PATH"] = "/operator/lib";
  // A sanitizer's runtime would refuse a preloaded library ahead of it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.set["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  const HostRun run = run_host(round_args({}), environment);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.json()["error"], "LD_PRELOAD=-, LD_AUDIT=-, LD_LIBRARY_PATH=-");
  EXPECT_TRUE(contains(run.err, "vorn-host run: warning: LD_PRELOAD='libm.so.6' is set")) << run.err;
  EXPECT_TRUE(contains(run.err, "vorn-host run: warning: LD_LIBRARY_PATH='/operator/lib' is set")) << run.err;
  EXPECT_EQ(HostRun::lines(run.err).size(), 2u) << run.err;
}

// `command` run as nobody where the test runs as root (so that what binds
// only other users binds it); empty when nobody cannot reach the build tree.
std::optional<std::vector<std::string>> as_unprivileged(std::vector<std::string> command) {
  if (::geteuid() != 0) return command;
  const std::vector<std::string> drop{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::vector<std::string> probe = drop;
  probe.insert(probe.end(), {"test", "-x", VORN_HOST_EXECUTABLE, "-a", "-r", hostile_plugin()});
  if (run_program(probe).status != 0) return std::nullopt;
  command.insert(command.begin(), drop.begin(), drop.end());
  return command;
}

#define SKIP_UNLESS_UNPRIVILEGED(command)                                           \
  if (!(command))                                                                   \
  GTEST_SKIP() << "the build tree is not readable by nobody (uid 65534): the test " \
                  "of an unprivileged operator needs it"

// A thread count within the accepted range that the system cannot start (a
// process limit of 1000 for the user) is refused by name, not a crash.
TEST(HostHostilePlugin, AThreadCountTheSystemCannotStartIsRefusedByName) {
  std::vector<std::string> args{"prlimit", "--nproc=1000", VORN_HOST_EXECUTABLE};
  for (const std::string& arg : round_args({})) args.push_back(arg);
  const auto command = as_unprivileged(args);  // root is not bound by the limit
  SKIP_UNLESS_UNPRIVILEGED(command);
  HostEnvironment environment = hostile("save_one");
  environment.set["SOFTGPU_THREADS"] = "4096";
  const HostRun run = run_program(*command, environment);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_TRUE(contains(run.err, "softgpu: SOFTGPU_THREADS=\"4096\" is refused: the system started only")) << run.err;
}

// The sandbox for an operator who is not root: where the test runs as root,
// the host is started as nobody (the build tree is readable by anyone).
TEST(HostHostilePlugin, TheSandboxConfinesTheRoundOfAnUnprivilegedOperator) {
  for (const char* setting : {"/proc/sys/user/max_user_namespaces", "/proc/sys/kernel/unprivileged_userns_clone"}) {
    int allowed = 1;
    std::ifstream(setting) >> allowed;
    if (allowed == 0) GTEST_SKIP() << "the kernel allows no user namespaces to unprivileged users: " << setting;
  }
  std::vector<std::string> args{VORN_HOST_EXECUTABLE};
  for (const std::string& arg : round_args({"--sandbox"})) args.push_back(arg);
  const auto command = as_unprivileged(args);
  SKIP_UNLESS_UNPRIVILEGED(command);
  const HostRun run = run_program(*command, hostile("probe_confinement"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.json()["error"], "files read-only, /tmp writable, no network, 2 processes visible");
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// SIGTERM and SIGINT to the host end the round's whole process group first
// (in bench, through the workers); the host then exits with 128 plus the signal.
TEST(HostHostilePlugin, InterruptingTheHostEndsTheRoundFirst) {
  const std::vector<std::string> bench{"bench", hostile_plugin(), "--queries", "3", "--nonces", "1"};
  const std::pair<std::vector<std::string>, int> cases[] = {
      {round_args({}), SIGTERM}, {round_args({}), SIGINT}, {bench, SIGTERM}};
  int case_number = 0;
  for (const auto& [args, signal] : cases) {
    SCOPED_TRACE(args[0] + " " + std::to_string(signal));
    const std::string pid_file = shared_file("round_pid_" + std::to_string(case_number++));
    const pid_t host = start_host(
        args, HostEnvironment{{}, {{"VORN_HOSTILE_MODE", "save_then_loop"}, {"VORN_HOSTILE_PID_FILE", pid_file}}});
    ASSERT_GT(host, 0);
    pid_t round = 0;
    for (int tries = 0; tries < 3000 && round == 0; ++tries) {
      std::ifstream(pid_file) >> round;
      if (round == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(round, 0) << "the round never started";
    ::kill(host, signal);
    EXPECT_EQ(wait_host(host), 128 + signal);
    EXPECT_FALSE(process_exists(round));
    std::remove(pid_file.c_str());
  }
}

}  // namespace
}  // namespace vorn::host::testing
