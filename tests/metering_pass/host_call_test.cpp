// Metering of the plug-in as the benchmarking host sees it: `vorn-host call`
// on the built plug-in, its JSON report read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Runs `vorn-host call` on the plug-in with `arguments` and parses its report.
nlohmann::json host_call(const std::string& arguments) {
  const std::string command = std::string("'") + VORN_HOST + "' call '" + VORN_PLUGIN_PATH + "' --queries 1 --json " +
                              arguments + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
  }
  nlohmann::json report = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(report.is_discarded()) << command << "\n" << out;
  return report;
}

std::string members(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i)
    text += (i ? ",\\\"k" : "\\\"k") + std::to_string(i) + "\\\":[" + std::to_string(i) + "]";
  return text + "}";
}

TEST(MeteringThroughHost, ZeroBudgetEndsTheCallWithStatus87AndTheSignatureLine) {
  const nlohmann::json report = host_call("--fuel 0");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["exit_status"], 87);
  ASSERT_TRUE(report["exhaustion_signature"].is_number_unsigned());
  const auto signature = report["exhaustion_signature"].get<std::uint64_t>();
  EXPECT_EQ(report["plugin_output"], "\nRuntime signature: " + std::to_string(signature) + "\n");
}

TEST(MeteringThroughHost, FuelOfAFixedTextRepeatsAndGrowsWithTheText) {
  std::int64_t previous = 0;
  for (int count : {1, 8, 64}) {
    const std::string arguments = "--fuel 1000000000 --hyperparameters \"" + members(count) + "\"";
    const nlohmann::json first = host_call(arguments), second = host_call(arguments);
    ASSERT_TRUE(first.is_object() && second.is_object());
    EXPECT_EQ(first["error"], "This algorithm is no longer compatible.") << count;
    ASSERT_TRUE(first["fuel_used"].is_number()) << first.dump();
    const auto fuel = first["fuel_used"].get<std::int64_t>();
    EXPECT_EQ(second["fuel_used"], fuel) << count << " members";
    EXPECT_EQ(second["counters"]["__runtime_signature"]["difference"],
              first["counters"]["__runtime_signature"]["difference"])
        << count << " members";
    EXPECT_GT(fuel, previous) << count << " members";
    previous = fuel;
  }
}

}  // namespace
