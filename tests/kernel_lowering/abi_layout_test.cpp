// The IR forms of the module ABI's records (kernel-lowering/abi_types.cpp)
// lay out as the C records of softgpu/kernel_abi.h do on the modules' target
// (x86-64 Linux): each record of the C size, each field the lowering reaches
// by number at the C field's offset. Exits 1, naming each difference.
#include <cstddef>
#include <cstdio>

#include "abi_types.h"
#include "llvm/IR/DataLayout.h"
#include "llvm/IR/LLVMContext.h"
#include "softgpu/kernel_abi.h"

using namespace vorn::kernel;

int main() {
  llvm::LLVMContext context;
  llvm::Module module("kernel_abi_layout", context);
  module.setTargetTriple("x86_64-pc-linux-gnu");
  module.setDataLayout("e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128");
  const AbiTypes types(module);
  const llvm::DataLayout& layout = module.getDataLayout();

  struct Record {
    const char* name;
    llvm::StructType* type;
    std::size_t size;
  };
  const Record records[] = {{"VornDim3", types.dim3, sizeof(VornDim3)},
                            {"VornThread", types.thread, sizeof(VornThread)},
                            {"VornBlock", types.block, sizeof(VornBlock)},
                            {"VornRuntime", types.runtime, sizeof(VornRuntime)}};
  struct Field {
    const char* name;
    llvm::StructType* type;
    unsigned number;
    std::size_t offset;
  };
  const Field fields[] = {
      {"VornDim3.x", types.dim3, 0, offsetof(VornDim3, x)},
      {"VornDim3.y", types.dim3, 1, offsetof(VornDim3, y)},
      {"VornDim3.z", types.dim3, 2, offsetof(VornDim3, z)},
      {"VornThread.x", types.thread, thread_x, offsetof(VornThread, x)},
      {"VornThread.y", types.thread, thread_y, offsetof(VornThread, y)},
      {"VornThread.z", types.thread, thread_z, offsetof(VornThread, z)},
      {"VornThread.linear", types.thread, thread_linear, offsetof(VornThread, linear)},
      {"VornThread.block", types.thread, thread_block, offsetof(VornThread, block)},
      {"VornThread.fuel", types.thread, thread_fuel, offsetof(VornThread, fuel)},
      {"VornThread.signature", types.thread, thread_signature, offsetof(VornThread, signature)},
      {"VornBlock.index", types.block, block_index, offsetof(VornBlock, index)},
      {"VornBlock.block_dim", types.block, block_dim, offsetof(VornBlock, block_dim)},
      {"VornBlock.grid_dim", types.block, grid_dim, offsetof(VornBlock, grid_dim)},
      {"VornBlock.shared", types.block, block_shared, offsetof(VornBlock, shared)},
      {"VornBlock.dynamic_shared", types.block, block_dynamic_shared, offsetof(VornBlock, dynamic_shared)},
      {"VornBlock.runtime", types.block, block_runtime, offsetof(VornBlock, runtime)},
      {"VornBlock.scheduler", types.block, block_runtime + 1, offsetof(VornBlock, scheduler)},
      {"VornRuntime.barrier", types.runtime, rt_barrier, offsetof(VornRuntime, barrier)},
      {"VornRuntime.warp", types.runtime, rt_warp, offsetof(VornRuntime, warp)},
      {"VornRuntime.trap", types.runtime, rt_trap, offsetof(VornRuntime, trap)},
      {"VornRuntime.assert_fail", types.runtime, rt_assert_fail, offsetof(VornRuntime, assert_fail)},
      {"VornRuntime.vprintf", types.runtime, rt_vprintf, offsetof(VornRuntime, vprintf)},
      {"VornRuntime.nanosleep", types.runtime, rt_nanosleep, offsetof(VornRuntime, nanosleep)},
      {"VornRuntime.grid_sync", types.runtime, rt_grid_sync, offsetof(VornRuntime, grid_sync)},
      {"VornRuntime.check_access", types.runtime, rt_check_access, offsetof(VornRuntime, check_access)},
      {"VornRuntime.check_object", types.runtime, rt_check_object, offsetof(VornRuntime, check_object)},
      {"VornRuntime.check_sync", types.runtime, rt_check_sync, offsetof(VornRuntime, check_sync)},
      {"VornRuntime.check_malloc", types.runtime, rt_check_malloc, offsetof(VornRuntime, check_malloc)},
      {"VornRuntime.check_free", types.runtime, rt_check_free, offsetof(VornRuntime, check_free)},
      {"VornRuntime.address_space", types.runtime, rt_address_space, offsetof(VornRuntime, address_space)},
  };

  int differences = 0;
  for (const Record& record : records) {
    const std::size_t size = layout.getTypeAllocSize(record.type).getFixedSize();
    const unsigned ir_fields = record.type->getNumElements();
    if (size != record.size) {
      std::printf("%s: %zu bytes in IR, %zu in C\n", record.name, size, record.size);
      ++differences;
    }
    unsigned listed = 0;
    for (const Field& field : fields) listed += field.type == record.type;
    if (listed != ir_fields) {
      std::printf("%s: %u fields in IR, %u checked here\n", record.name, ir_fields, listed);
      ++differences;
    }
  }
  for (const Field& field : fields) {
    if (field.number >= field.type->getNumElements()) {
      std::printf("%s: field %u is not in the IR record\n", field.name, field.number);
      ++differences;
      continue;
    }
    const std::size_t offset = layout.getStructLayout(field.type)->getElementOffset(field.number);
    if (offset != field.offset) {
      std::printf("%s: offset %zu in IR, %zu in C\n", field.name, offset, field.offset);
      ++differences;
    }
  }
  if (differences == 0) std::printf("%zu records, %zu fields: as in C\n", std::size(records), std::size(fields));
  return differences == 0 ? 0 : 1;
}
