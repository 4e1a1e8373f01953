// __shared__ variables as places in the running block's shared memory.
#include <algorithm>

#include "lowering_steps.h"
#include "thread_access.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Instructions.h"
#include "llvm/Support/ErrorHandling.h"

using namespace llvm;

namespace vorn::kernel {

namespace {

constexpr unsigned kSharedAddressSpace = 3;
// Static sizes are rounded up to a multiple of this, so 20 bytes are reported as 32.
constexpr uint64_t kDynamicAlignment = 16;

// Turns the constant expressions over `constant` that instructions use into
// instructions, so that every use of the variable is an instruction operand.
void expand_constant_users(Constant *constant) {
  // Copied, because the loop changes the list it would otherwise be walking.
  SmallVector<User *, 16> users(constant->users());
  for (User *user : users) {
    auto *expression = dyn_cast<ConstantExpr>(user);
    if (!expression)
      continue;
    // Outer expressions go first. For a bitcast of a GEP of the variable, the recursion makes the
    // bitcast an instruction that uses the GEP expression, and the list taken next then includes
    // that instruction.
    expand_constant_users(expression);
    SmallVector<User *, 16> expression_users(expression->users());
    for (User *expression_user : expression_users) {
      auto *instruction = dyn_cast<Instruction>(expression_user);
      if (!instruction)
        continue;
      // Nothing may stand before a phi in its block, and its operand must be ready when control
      // leaves the incoming block, so the instruction goes at that block's end.
      if (auto *phi = dyn_cast<PHINode>(instruction)) {
        for (unsigned i = 0; i < phi->getNumIncomingValues(); ++i)
          if (phi->getIncomingValue(i) == expression) {
            Instruction *expanded = expression->getAsInstruction();
            expanded->insertBefore(phi->getIncomingBlock(i)->getTerminator());
            phi->setIncomingValue(i, expanded);
          }
        continue;
      }
      Instruction *expanded = expression->getAsInstruction();
      expanded->insertBefore(instruction);
      instruction->replaceUsesOfWith(expression, expanded);
    }
    if (expression->use_empty())
      expression->destroyConstant();
  }
}

// One __shared__ variable and its place. A dynamic one has size 0, keeps offset 0 and takes no
// part in the placement.
struct Placement {
  GlobalVariable *variable;
  uint64_t size, align, offset = 0;
  bool dynamic;
  DenseSet<size_t> kernels; // indices of the kernels that reach it
};

// Rounds up to a multiple of `align`, which must not be zero: 20 with 16 gives 35 / 16 * 16 = 32.
uint64_t align_to(uint64_t value, uint64_t align) { return (value + align - 1) / align * align; }

// The lowest offset where `p` fits beside the placed variables it shares a kernel with.
uint64_t lowest_free_offset(const Placement &p, const std::vector<const Placement *> &placed) {
  // Walks the conflicting ranges by start and stops at the first gap that is wide enough. For size
  // 4 and alignment 4 with [0, 6) and [12, 16) taken, 0 does not fit, 6 rounds up to 8, and 8 + 4
  // <= 12 ends the walk at 8.
  std::vector<std::pair<uint64_t, uint64_t>> taken;
  for (const Placement *other : placed)
    if (any_of(p.kernels, [&](size_t k) { return other->kernels.contains(k); }))
      taken.emplace_back(other->offset, other->offset + other->size);
  std::sort(taken.begin(), taken.end());
  uint64_t offset = 0;
  for (auto [begin, end] : taken) {
    if (offset + p.size <= begin)
      break;
    // The taken ranges may overlap one another, so a later one can end earlier; max keeps the
    // offset from moving back.
    offset = std::max(offset, align_to(end, p.align));
  }
  return offset;
}

} // namespace

void lower_shared_memory(Module &module, std::vector<Kernel> &kernels, const AbiTypes &types) {
  const DataLayout &layout = module.getDataLayout();
  std::vector<Placement> placements;
  for (GlobalVariable &variable : module.globals()) {
    if (variable.getAddressSpace() != kSharedAddressSpace)
      continue;
    Type *type = variable.getValueType();
    // Dynamic shared memory is declared as an array without a length, which arrives as a
    // declaration or a type of size zero.
    const bool dynamic = variable.isDeclaration() || layout.getTypeAllocSize(type) == 0;
    placements.push_back(
        Placement{&variable,
                  dynamic ? uint64_t(0) : uint64_t(layout.getTypeAllocSize(type)),
                  std::max<uint64_t>(variable.getAlign().valueOrOne().value(), layout.getABITypeAlign(type).value()),
                  0,
                  dynamic,
                  {}});
  }
  if (placements.empty())
    return;

  // Must precede the search below: only an instruction belongs to a function, so a use hidden in a
  // constant expression would count for no kernel and would not be rewritten.
  for (Placement &p : placements)
    expand_constant_users(p.variable);
  // Which kernels reach each variable.
  for (size_t k = 0; k < kernels.size(); ++k) {
    const auto reached = reachable_functions(kernels[k].function);
    for (Placement &p : placements)
      for (User *user : p.variable->users())
        if (auto *instruction = dyn_cast<Instruction>(user);
            instruction && reached.contains(instruction->getFunction()))
          p.kernels.insert(k);
  }
  std::vector<Placement *> order;
  for (Placement &p : placements)
    if (!p.dynamic)
      order.push_back(&p);
  // Large variables first, so small ones can fill the gaps. The stable sort keeps module order
  // among equal sizes, which makes the layout repeatable.
  std::stable_sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->size > b->size; });
  std::vector<const Placement *> placed;
  for (Placement *p : order) {
    p->offset = lowest_free_offset(*p, placed);
    placed.push_back(p);
    // The static size is the highest end among the kernel's variables, not their sum, since gaps
    // count too. A variable no kernel reaches adds to none.
    for (size_t k : p->kernels)
      kernels[k].static_shared_bytes = std::max(kernels[k].static_shared_bytes, p->offset + p->size);
  }
  for (Kernel &kernel : kernels)
    kernel.static_shared_bytes = align_to(kernel.static_shared_bytes, kDynamicAlignment);

  // Every use becomes the block's base plus the offset, loaded once per function.
  DenseMap<Function *, std::unique_ptr<ThreadAccess>> access;
  for (Placement &p : placements) {
    // Copied, because use->set takes the use out of the variable's list.
    SmallVector<Use *, 16> uses;
    for (Use &use : p.variable->uses())
      uses.push_back(&use);
    DenseMap<Function *, Value *> address_in;
    for (Use *use : uses) {
      auto *instruction = dyn_cast<Instruction>(use->getUser());
      if (!instruction)
        continue; // llvm.used and the like: dropped with the variable
      Function *function = instruction->getFunction();
      Value *&address = address_in[function];
      if (!address) {
        auto &thread = access[function];
        if (!thread)
          thread = std::make_unique<ThreadAccess>(*function, types);
        Value *base = thread->shared_base(p.dynamic);
        // Right after the base's load in the entry block, so the address is available to every use
        // in the function.
        IRBuilder<> b(cast<Instruction>(base)->getNextNode());
        Value *place = p.offset ? b.CreateConstInBoundsGEP1_64(b.getInt8Ty(), base, p.offset) : base;
        // Cast back to the variable's own pointer type, so the instructions using it need no
        // change.
        address = b.CreatePointerBitCastOrAddrSpaceCast(place, p.variable->getType());
      }
      use->set(address);
    }
    if (!p.variable->use_empty()) {
      p.variable->removeDeadConstantUsers();
      if (!p.variable->use_empty()) {
        // Only metadata-like constant users remain (llvm.used): drop them with the variable.
        p.variable->replaceAllUsesWith(ConstantPointerNull::get(p.variable->getType()));
      }
    }
    p.variable->eraseFromParent();
  }
}

} // namespace vorn::kernel
