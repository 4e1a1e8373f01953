// The test host: the built plug-in loaded with dlopen, called through its two
// exported functions, observed through its exported counters, its output and
// the software GPU's view of the handles it is given.
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../gpu_safe/gpu_test_support.h"
#include "child_process.h"
#include "plugin_library.h"

namespace {

using vorn::testing::host_text;
using vorn::testing::PluginLibrary;
using vorn::testing::take_result;

constexpr const char* kRetired = "This algorithm is no longer compatible.";
constexpr const char* kPanic = "Panic occurred calling solve_challenge";

PluginLibrary& plugin() {
  PluginLibrary& library = PluginLibrary::instance();
  if (!library.loaded()) ADD_FAILURE() << "cannot load the plug-in: " << library.load_error();
  return library;
}

// Fuel budget large enough for any call of these tests.
void plenty_of_fuel() { plugin().counter<int64_t>("__fuel_remaining") = int64_t{1} << 40; }

// One call of entry_point without GPU handles, and what it left behind.
struct CallOutcome {
  std::optional<std::string> error;
  std::string report;  // standard error
  int64_t fuel = 0;
  uint64_t signature = 0;
  int64_t current_memory = 0;
};

CallOutcome call_entry_point(std::optional<std::string_view> text) {
  PluginLibrary& library = plugin();
  CallOutcome outcome;
  const vorn::testing::PluginCounters before = library.read();
  ::testing::internal::CaptureStderr();
  vorn::ErrorObject* result = library.entry_point()(nullptr, nullptr, host_text(text), nullptr, nullptr, nullptr);
  outcome.report = ::testing::internal::GetCapturedStderr();
  const vorn::testing::PluginCounters after = library.read();
  outcome.fuel = before.fuel_remaining - after.fuel_remaining;
  outcome.signature = before.signature ^ after.signature;
  outcome.current_memory = after.current_memory - before.current_memory;
  outcome.error = take_result(result);
  return outcome;
}

std::string nested(std::size_t levels) {
  return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Line of the hyperparameter failure's raise in the entry point's source.
unsigned raise_line() {
  std::ifstream source(VORN_ENTRY_POINT_SOURCE);
  std::string line;
  for (unsigned number = 1; std::getline(source, line); ++number)
    if (line.find("vorn::fatal(") != std::string::npos) return number;
  return 0;
}

// Names that the library's ELF dynamic symbol table defines with global or
// weak binding, read from the file itself.
std::set<std::string> defined_dynamic_symbols(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64) return names;
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (unsigned s = 0; s < header->e_shnum; ++s) {
    if (sections[s].sh_type != SHT_DYNSYM) continue;
    const char* strings = image.data() + sections[sections[s].sh_link].sh_offset;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[s].sh_offset);
    const std::size_t count = sections[s].sh_size / sizeof(Elf64_Sym);
    for (std::size_t i = 1; i < count; ++i) {
      const unsigned binding = ELF64_ST_BIND(symbols[i].st_info);
      if (symbols[i].st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      names.insert(strings + symbols[i].st_name);
    }
  }
  return names;
}

// A plug-in built UNPOLICED exports exactly one name more: the marker by
// which the host tells it was built without the metering policy.
TEST(PluginSymbols, DynamicSymbolTableDefinesExactlyTheElevenNamesAndTheUnpolicedMarker) {
  const std::set<std::string> eleven = {"entry_point",
                                        "help",
                                        "__fuel_remaining",
                                        "__runtime_signature",
                                        "__curr_memory_usage",
                                        "__total_memory_usage",
                                        "__max_memory_usage",
                                        "__korvex_fuel_used",
                                        "__korvex_runtime_signature",
                                        "__korvex_host_memory_used",
                                        "__korvex_device_memory_used"};
  std::set<std::string> with_marker = eleven;
  with_marker.insert("__vorn_metering_unpoliced");
  EXPECT_EQ(defined_dynamic_symbols(VORN_PLUGIN_PATH), eleven);
  EXPECT_EQ(defined_dynamic_symbols(VORN_UNPOLICED_PLUGIN_PATH), with_marker);
}

TEST(PluginHelp, PrintsTheHelpLineExactlyAndCommits) {
  plenty_of_fuel();
  auto help_charge = [] {
    const int64_t before = plugin().read().fuel_remaining;
    ::testing::internal::CaptureStdout();
    plugin().help()();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No help information available.\n");
    return before - plugin().read().fuel_remaining;
  };
  const int64_t first = help_charge();
  EXPECT_GT(first, 0) << "the solver's help is metered and committed by the time help returns";
  EXPECT_EQ(help_charge(), first);
}

// Every hyperparameter text the boundary meets, with the result it gives.
// The memory counters show that the text (its whole capacity) was released
// by the library and that only the returned error object stays accounted.
TEST(PluginEntryPoint, HyperparameterTextsAndTheirResults) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    const char* result;
    const char* report_part;  // in the failure report; empty when none
  };
  const Case cases[] = {
      {"absent", std::nullopt, kRetired, ""},
      {"empty object", "{}", kRetired, ""},
      {"object in whitespace", " \t\r\n{}\n\r\t ", kRetired, ""},
      {"duplicate key", R"({"k":[1,2,3],"k":"last"})", kRetired, ""},
      {"128 levels", nested(128), kRetired, ""},
      {"empty", "", kPanic, "EOF while parsing a value at line 1 column 0"},
      {"spaces only", "   ", kPanic, "EOF while parsing a value at line 1 column 3"},
      {"array", "[1,2]", kPanic, "expected a map at line 1 column 1"},
      {"null", "null", kPanic, "expected a map at line 1 column 1"},
      {"number", "42", kPanic, "expected a map at line 1 column 1"},
      {"form feed", "\f{}", kPanic, "expected a map at line 1 column 1"},
      {"malformed", "{\"a\":", kPanic, "at line 1 column 5"},
      {"trailing letter", "{} x", kPanic, "trailing characters at line 1 column 4"},
      {"129 levels", nested(129), kPanic, "recursion limit exceeded"},
  };
  plenty_of_fuel();
  const unsigned line = raise_line();
  ASSERT_GT(line, 0u);
  const std::string raised_at = "entry_point.cpp:" + std::to_string(line) + ":";
  for (const Case& c : cases) {
    CallOutcome outcome = call_entry_point(c.text);
    ASSERT_TRUE(outcome.error.has_value()) << c.name;
    EXPECT_EQ(*outcome.error, c.result) << c.name;
    if (*c.report_part != '\0') {
      EXPECT_NE(outcome.report.find(c.report_part), std::string::npos) << c.name << ": " << outcome.report;
      EXPECT_NE(outcome.report.find(raised_at), std::string::npos) << c.name << ": " << outcome.report;
    } else {
      EXPECT_EQ(outcome.report, "") << c.name;
    }
    const int64_t capacity = c.text ? static_cast<int64_t>(vorn::testing::host_capacity(*c.text)) : 0;
    const int64_t error_block = static_cast<int64_t>(vorn::ErrorObject::block_size(std::strlen(c.result)));
    EXPECT_EQ(outcome.current_memory, error_block - capacity) << c.name;
    EXPECT_GT(outcome.fuel, 0) << c.name;
  }
}

TEST(PluginEntryPoint, FuelIsIdenticalRunToRunAndGrowsWithTheText) {
  plenty_of_fuel();
  auto members = [](int count) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":[1,\"two\",3.5]";
    return text + "}";
  };
  int64_t previous = 0;
  for (int count : {0, 1, 10, 100}) {
    const CallOutcome first = call_entry_point(members(count));
    const CallOutcome second = call_entry_point(members(count));
    EXPECT_EQ(first.fuel, second.fuel) << count << " members";
    EXPECT_EQ(first.signature, second.signature) << count << " members";
    EXPECT_GT(first.fuel, previous) << count << " members";
    previous = first.fuel;
  }
}

// The budget is drawn at each return: a budget of exactly one call's fuel
// leaves 0 and the process goes on; the next call overdraws it and ends the
// process with status 87 after the signature line.
TEST(PluginFuel, ExactBudgetIsNotExhaustedAndTheNextCallExits87) {
  plenty_of_fuel();
  const int64_t one_call = call_entry_point(std::nullopt).fuel;
  auto child = vorn::testing::run_in_child([one_call] {
    plugin().counter<int64_t>("__fuel_remaining") = one_call;
    take_result(plugin().entry_point()(nullptr, nullptr, host_text(std::nullopt), nullptr, nullptr, nullptr));
    std::printf("remaining %ld\n", static_cast<long>(plugin().read().fuel_remaining));
    std::fflush(stdout);
    take_result(plugin().entry_point()(nullptr, nullptr, host_text(std::nullopt), nullptr, nullptr, nullptr));
    std::printf("not ended\n");
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.status, 87);
  EXPECT_TRUE(std::regex_match(child.out, std::regex("remaining 0\n\nRuntime signature: [0-9]+\n"))) << child.out;
}

TEST(PluginFuel, ZeroBudgetEndsTheFirstCallWithTheSignatureLine) {
  auto child = vorn::testing::run_in_child([] {
    plugin().counter<int64_t>("__fuel_remaining") = 0;
    take_result(plugin().entry_point()(nullptr, nullptr, host_text("{\"a\":1}"), nullptr, nullptr, nullptr));
    std::printf("not ended\n");
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.status, 87);
  EXPECT_TRUE(std::regex_match(child.out, std::regex("\nRuntime signature: [0-9]+\n"))) << child.out;
}

// The GPU handles on the software GPU, whose live objects and call trace show
// every teardown.
class PluginHandles : public vorn::gpu::testing::GpuTest {
 protected:
  using Stream = vorn::gpu::CudaStream;
  using Module = vorn::gpu::CudaModule;

  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure()) return;
    plenty_of_fuel();
    auto made = ctx->new_stream();
    ASSERT_TRUE(made.ok());
    stream = std::move(made).value();
    module = load(vorn::gpu::testing::test_kernels_path());
    ASSERT_TRUE(module);
  }

  // Calls entry_point with one reference of each handle (the test's own
  // reference is given away unless `keep` holds); returns the result and
  // the teardown calls it made.
  std::pair<std::optional<std::string>, std::vector<std::string>> call(std::optional<std::string_view> text,
                                                                       bool keep) {
    vorn::Shared<Module> passed_module = keep ? module : std::move(module);
    vorn::Shared<Stream> passed_stream = keep ? stream : std::move(stream);
    vorn::ErrorObject* result = nullptr;
    std::vector<std::string> calls = vorn::gpu::testing::traced([&] {
      ::testing::internal::CaptureStderr();
      result = plugin().entry_point()(nullptr, nullptr, host_text(text), std::move(passed_module).into_raw(),
                                      std::move(passed_stream).into_raw(), nullptr);
      ::testing::internal::GetCapturedStderr();
    });
    return {take_result(result), vorn::gpu::testing::only(calls, {"cuStreamDestroy_v2", "cuModuleUnload"})};
  }

  vorn::Shared<Stream> stream;
  vorn::Shared<Module> module;
};

TEST_F(PluginHandles, SolverHoldingTheLastReferencesDestroysStreamThenModule) {
  const auto live_before = vorn::gpu::testing::live_counts();
  auto [result, teardown] = call("{\"x\":1}", /*keep=*/false);
  EXPECT_EQ(result, kRetired);
  EXPECT_EQ(teardown, (std::vector<std::string>{"cuStreamDestroy_v2", "cuModuleUnload"}));
  const auto live_after = vorn::gpu::testing::live_counts();
  EXPECT_EQ(live_after.at("streams"), live_before.at("streams") - 1);
  EXPECT_EQ(live_after.at("modules"), live_before.at("modules") - 1);
}

TEST_F(PluginHandles, ReferencesHeldByTheHostKeepTheObjects) {
  auto [result, teardown] = call(std::nullopt, /*keep=*/true);
  EXPECT_EQ(result, kRetired);
  EXPECT_TRUE(teardown.empty());
  EXPECT_EQ(stream.strong_count(), 1);
  EXPECT_EQ(module.strong_count(), 1);
}

TEST_F(PluginHandles, RejectedTextReleasesModuleThenStreamWithoutTheSolver) {
  auto [result, teardown] = call("[]", /*keep=*/false);
  EXPECT_EQ(result, kPanic);
  EXPECT_EQ(teardown, (std::vector<std::string>{"cuModuleUnload", "cuStreamDestroy_v2"}));
}

}  // namespace
