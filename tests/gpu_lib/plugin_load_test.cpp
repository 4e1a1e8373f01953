// Loading the plug-in and calling help opens no GPU library, even with a
// driver on the loader path; the GPU layer's counters are exported and start
// at zero.
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "dlopen_log.h"

namespace {

constexpr const char* kGpuLibraryPrefixes[] = {"libcuda",   "libnvcuda", "libcudart",
                                               "libcublas", "libcurand", "libnvrtc"};

TEST(PluginLoad, HelpOpensNoGpuLibrary) {
  void* plugin = dlopen(VORN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  using HelpFn = void (*)();
  auto help = reinterpret_cast<HelpFn>(dlsym(plugin, "help"));
  ASSERT_NE(help, nullptr) << dlerror();

  ::testing::internal::CaptureStdout();
  help();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No help information available.\n");

  for (const char* prefix : kGpuLibraryPrefixes) EXPECT_FALSE(vorn::gpu::testing::is_mapped(prefix)) << prefix;

  for (const char* counter : {"__korvex_fuel_used", "__korvex_runtime_signature", "__korvex_host_memory_used",
                              "__korvex_device_memory_used"}) {
    auto* value = static_cast<const std::uint64_t*>(dlsym(plugin, counter));
    ASSERT_NE(value, nullptr) << counter << " is not exported";
    EXPECT_EQ(*value, 0u) << counter;
  }
}

}  // namespace
