// A plug-in with a kernel of its own (kernel_fixture/, built through
// vorn_add_solver_plugin KERNELS): the host runs the round on the plug-in's
// module, its kernel is metered like the host's, and modules that another
// build made or that lack the host's kernels are refused by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "host_process.h"

namespace vorn::host::testing {
namespace {

namespace fs = std::filesystem;

// The plug-in, its CPU module and manifest, and a module it can load itself
// (outside the round's module).
std::string kernel_fixture_plugin() { return VORN_KERNEL_FIXTURE_PLUGIN; }
std::string kernel_fixture_module() { return VORN_KERNEL_FIXTURE_MODULE; }
std::string kernel_fixture_manifest() { return VORN_KERNEL_FIXTURE_MANIFEST; }
std::string outside_module() { return VORN_OUTSIDE_MODULE; }

std::vector<std::string> fixture_round(const std::string& plugin, const std::string& hyperparameters,
                                       std::vector<std::string> extra = {}) {
  std::vector<std::string> args{
      "run", plugin, "--queries", "70", "--seed", "kernel fixture", "--json", "--hyperparameters", hyperparameters};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

nlohmann::json successful_round(const std::vector<std::string>& args, const HostEnvironment& environment = {}) {
  const HostRun run = run_host(args, environment);
  EXPECT_EQ(run.status, 0) << run.err;
  if (run.status != 0) return nlohmann::json::object();
  nlohmann::json report = run.json();
  EXPECT_EQ(report["outcome"], "success") << report.dump();
  return report;
}

HostEnvironment threads(int count) { return HostEnvironment{{}, {{"SOFTGPU_THREADS", std::to_string(count)}}}; }

// The kernel's answers are its CPU reference's, and its device fuel and
// signature do not depend on how many CPU threads run its blocks.
TEST(HostPluginKernels, TheKernelScoresItsCpuReferenceAndChargesTheSameAtEveryThreadCount) {
  const nlohmann::json reference = successful_round(fixture_round(kernel_fixture_plugin(), R"({"on": "cpu"})"));
  const nlohmann::json one = successful_round(fixture_round(kernel_fixture_plugin(), R"({"on": "gpu"})"), threads(1));
  const nlohmann::json six = successful_round(fixture_round(kernel_fixture_plugin(), R"({"on": "gpu"})"), threads(6));
  ASSERT_TRUE(reference["score"].is_number()) << reference.dump();
  EXPECT_EQ(one["score"], reference["score"]);
  EXPECT_EQ(one["module"], kernel_fixture_module());
  ASSERT_TRUE(one["device_fuel_total"].is_number_unsigned()) << one.dump();
  EXPECT_GT(one["device_fuel_total"].get<std::uint64_t>(), reference["device_fuel_total"].get<std::uint64_t>());
  EXPECT_EQ(six["device_fuel_total"], one["device_fuel_total"]);
  EXPECT_EQ(six["device_fuel_signature"], one["device_fuel_signature"]);
}

// The report says where the device fuel went, kernel by kernel (their sum is
// the round's total: the launches ran one after another), and counts the
// launches of a module the plug-in loaded itself, which nothing meters.
TEST(HostPluginKernels, DeviceFuelByKernelAndLaunchesOutsideTheRoundsModule) {
  const nlohmann::json plain = successful_round(fixture_round(kernel_fixture_plugin(), R"({"on": "gpu"})"));
  ASSERT_TRUE(plain["kernels"].is_array()) << plain.dump();
  std::uint64_t by_kernels = 0;
  bool found = false;
  for (const nlohmann::json& kernel : plain["kernels"]) {
    ASSERT_TRUE(kernel["device_fuel"].is_number_unsigned()) << kernel.dump();
    by_kernels += kernel["device_fuel"].get<std::uint64_t>();
    if (kernel["name"] == "fixture_nearest") {
      found = true;
      EXPECT_EQ(kernel["launches"], 1);
      EXPECT_GT(kernel["device_fuel"].get<std::uint64_t>(), 0u);
    }
  }
  EXPECT_TRUE(found) << plain["kernels"].dump();
  EXPECT_EQ(by_kernels, plain["device_fuel_total"].get<std::uint64_t>());
  EXPECT_EQ(plain["outside_launches"], 0);

  const std::string outside = R"({"on": "gpu", "outside_module": ")" + outside_module() + R"("})";
  const nlohmann::json touched = successful_round(fixture_round(kernel_fixture_plugin(), outside));
  EXPECT_EQ(touched["outside_launches"], 1) << touched.dump();
  EXPECT_EQ(touched["device_fuel_total"], plain["device_fuel_total"]);
  std::vector<std::string> text_round = fixture_round(kernel_fixture_plugin(), outside);
  text_round.erase(std::find(text_round.begin(), text_round.end(), "--json"));
  const HostRun text = run_host(text_round);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("1 launches outside the round's module: not metered"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("fixture_nearest"), std::string::npos) << text.out;
}

// With --device cuda the round runs on the plug-in's PTX (the software GPU,
// which runs PTX too, standing in for a GPU): the same answers and the same
// device fuel as its CPU module, since the fixture's kernel has one form.
TEST(HostPluginKernels, ThePluginsPtxChargesWhatItsCpuModuleCharges) {
  const nlohmann::json soft = successful_round(fixture_round(kernel_fixture_plugin(), R"({"on": "gpu"})"));
  const nlohmann::json ptx =
      successful_round(fixture_round(kernel_fixture_plugin(), R"({"on": "gpu"})", {"--device", "cuda"}),
                       HostEnvironment{{}, {{"LD_LIBRARY_PATH", VORN_SOFTGPU_FOLDER}}});
  const std::string module = kernel_fixture_module();
  EXPECT_EQ(ptx["module"], module.substr(0, module.size() - 3) + ".ptx");
  EXPECT_EQ(ptx["score"], soft["score"]);
  EXPECT_EQ(ptx["device_fuel_total"], soft["device_fuel_total"]);
  EXPECT_EQ(ptx["device_fuel_signature"], soft["device_fuel_signature"]);
}

// Sandboxed, the round's module is opened before the file system is confined.
TEST(HostPluginKernels, TheSandboxedRoundRunsOnThePluginsModule) {
  const std::vector<std::string> round = fixture_round(kernel_fixture_plugin(), R"({"on": "gpu"})");
  std::vector<std::string> sandboxed = round;
  sandboxed.push_back("--sandbox");
  const HostRun confined = run_host(sandboxed);
  if (confined.status == 2 && confined.err.find("the sandbox cannot be made") != std::string::npos)
    GTEST_SKIP() << confined.err;
  ASSERT_EQ(confined.status, 0) << confined.err;
  const nlohmann::json free = successful_round(round);
  EXPECT_EQ(confined.json()["outcome"], "success") << confined.out;
  EXPECT_EQ(confined.json()["device_fuel_total"], free["device_fuel_total"]);
  EXPECT_EQ(confined.json()["score"], free["score"]);
}

// `run --check` runs the round on the checked module built beside the
// plug-in's: the same answers and fuel; a kernel that reads past the
// database fails its launch with the checker's line, which the plain module
// does not notice.
TEST(HostPluginKernels, TheCheckedRoundRunsOnTheCheckedModuleAndReportsAnOverrun) {
  const std::string module = kernel_fixture_module();
  const nlohmann::json plain = successful_round(fixture_round(kernel_fixture_plugin(), R"({"on": "gpu"})"));
  const nlohmann::json checked =
      successful_round(fixture_round(kernel_fixture_plugin(), R"({"on": "gpu"})", {"--check"}));
  EXPECT_EQ(checked["module"], module.substr(0, module.size() - 3) + ".checked.so");
  EXPECT_EQ(checked["score"], plain["score"]);
  EXPECT_EQ(checked["device_fuel_total"], plain["device_fuel_total"]);

  const std::string overrun = R"({"on": "gpu", "overrun": true})";
  EXPECT_EQ(successful_round(fixture_round(kernel_fixture_plugin(), overrun))["outcome"], "success");
  const HostRun run = run_host(fixture_round(kernel_fixture_plugin(), overrun, {"--check"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.json()["outcome"], "error") << run.out;
  EXPECT_NE(run.out.find("CUDA_ERROR_ILLEGAL_ADDRESS"), std::string::npos) << run.out;
  const std::regex line(
      "softgpu: kernel \"fixture_nearest\", block \\(\\d+,0,0\\), thread \\(\\d+,0,0\\): out-of-bounds read of 4 "
      "bytes at 0x[0-9a-f]+ \\(\\d+ bytes past the end of a \\d+-byte allocation at 0x[0-9a-f]+\\) at "
      "[^ ]*nearest_common.h:\\d+ \\(vorn_squared_distance\\)");
  EXPECT_TRUE(std::regex_search(run.err, line)) << run.err;

  // Only the software GPU checks; a module without its checked form is refused naming the file.
  const HostRun on_gpu = run_host(fixture_round(kernel_fixture_plugin(), "{}", {"--check", "--device", "cuda"}),
                                  HostEnvironment{{}, {{"LD_LIBRARY_PATH", VORN_SOFTGPU_FOLDER}}});
  EXPECT_EQ(on_gpu.status, 2);
  EXPECT_NE(on_gpu.err.find("--check: the checker runs on the software GPU (--device soft)"), std::string::npos)
      << on_gpu.err;
  const std::string outside = outside_module();
  const HostRun unchecked = run_host(fixture_round(kernel_fixture_plugin(), "{}", {"--check", "--module", outside}));
  EXPECT_EQ(unchecked.status, 2);
  EXPECT_NE(
      unchecked.err.find("the checked module '" + outside.substr(0, outside.size() - 3) + ".checked.so' is missing"),
      std::string::npos)
      << unchecked.err;
}

// A copy of the plug-in and its module whose manifest says another build made it.
TEST(HostPluginKernels, AModuleOfAnotherBuildIsRefusedNamingTheManifest) {
  struct Case {
    const char* field;
    const char* value;
    const char* says;
  };
  const Case cases[] = {
      {"version", "0.0.1", "was built by vorn 0.0.1"},
      {"metering_seed", "0x1", "was metered with the seed 0x1"},
      {"cpu_module", "missing.kernels.so", "names the module"},
      {"cpu_module", "../elsewhere.so", "is not a plain file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + std::string("=") + c.value);
    const TempDir dir("plugin_kernels");
    const fs::path plugin = dir.path() / fs::path(kernel_fixture_plugin()).filename();
    fs::copy_file(kernel_fixture_plugin(), plugin);
    fs::copy_file(kernel_fixture_module(), dir.path() / fs::path(kernel_fixture_module()).filename());
    nlohmann::json manifest = nlohmann::json::parse(read_whole_file(kernel_fixture_manifest()));
    manifest[c.field] = c.value;
    const fs::path manifest_path = dir.path() / fs::path(kernel_fixture_manifest()).filename();
    std::ofstream(manifest_path) << manifest.dump();
    const HostRun run = run_host(fixture_round(plugin.string(), R"({"on": "gpu"})"));
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.err.find("'" + manifest_path.string() + "'"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

// --module names a module that the host's kernels are missing from.
TEST(HostPluginKernels, AModuleWithoutTheHostsKernelsIsRefusedNamingTheFile) {
  const HostRun run =
      run_host(fixture_round(kernel_fixture_plugin(), R"({"on": "gpu"})", {"--module", outside_module()}));
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.err.find("the module '" + outside_module() + "' lacks the host's kernel"), std::string::npos)
      << run.err;
  const HostRun missing = run_host(fixture_round(kernel_fixture_plugin(), "{}", {"--module", "/nonexistent.so"}));
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("'/nonexistent.so' is missing"), std::string::npos) << missing.err;
}

// A plug-in without kernels of its own, or one given the host's module, runs
// on the host's module; the fixture's kernel is not there.
TEST(HostPluginKernels, TheHostsModuleLacksThePluginsKernel) {
  const HostRun retired_run = run_host({"run", retired_plugin(), "--queries", "3", "--json"});
  ASSERT_EQ(retired_run.status, 0) << retired_run.err;
  const nlohmann::json retired = retired_run.json();
  ASSERT_TRUE(retired["module"].is_string()) << retired.dump();
  EXPECT_EQ(fs::path(retired["module"].get<std::string>()).filename(), "vorn_kernels.so");
  const HostRun run = run_host(
      fixture_round(kernel_fixture_plugin(), R"({"on": "gpu"})", {"--module", retired["module"].get<std::string>()}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.json()["outcome"], "error");
  EXPECT_NE(run.json()["error"].get<std::string>().find("CUDA_ERROR_NOT_FOUND"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace vorn::host::testing
