// The one table a CPU kernel module exports; compiled into every module by
// vorn_add_kernel_module. Kernels and globals register into it from their
// static initialisers (VORN_REGISTER_KERNEL / VORN_REGISTER_GLOBAL).
#include <vector>

#include "vorn_kernel.h"

namespace vorn_kernel_detail {
namespace {

struct Tables {
  std::vector<VornKernelEntry> kernels;
  std::vector<VornGlobalEntry> globals;
  VornModuleTable table{};
};

Tables& tables() {
  static Tables instance;
  return instance;
}

}  // namespace

void register_kernel_entry(const VornKernelEntry& entry) { tables().kernels.push_back(entry); }
void register_global_entry(const VornGlobalEntry& entry) { tables().globals.push_back(entry); }

}  // namespace vorn_kernel_detail

extern "C" __attribute__((visibility("default"))) const VornModuleTable* vorn_kernel_module_table(void) {
  auto& t = vorn_kernel_detail::tables();
  t.table = VornModuleTable{VORN_KERNEL_ABI_VERSION, t.kernels.size(), t.kernels.data(), t.globals.size(), t.globals.data()};
  return &t.table;
}
