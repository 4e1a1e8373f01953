// Integer division as the device does it: no trap. A CPU's divide
// instruction faults on a zero divisor and on the one quotient that
// overflows (the most negative value over -1); the device's answers:
//   x / 0 = all bits set (signed: -1),  x % 0 = x,
//   MIN / -1 = MIN (wrapped),           MIN % -1 = 0.
#include "lowering_steps.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"

using namespace llvm;

namespace vorn::kernel {

namespace {

// Divisors that can never fault: constants other than 0 (and, signed, -1).
bool safe_divisor(Value *divisor, bool is_signed) {
  auto *constant = dyn_cast<ConstantInt>(divisor);
  return constant && !constant->isZero() && !(is_signed && constant->isMinusOne());
}

void guard(BinaryOperator &division) {
  const Instruction::BinaryOps op = division.getOpcode();
  const bool is_signed = op == Instruction::SDiv || op == Instruction::SRem;
  const bool quotient = op == Instruction::SDiv || op == Instruction::UDiv;
  Value *dividend = division.getOperand(0), *divisor = division.getOperand(1);
  Type *type = division.getType();
  IRBuilder<> b(&division);
  Value *zero = b.CreateICmpEQ(divisor, Constant::getNullValue(type));
  Value *replace = zero;
  if (is_signed) {
    const unsigned bits = type->getScalarSizeInBits();
    Value *overflow = b.CreateAnd(b.CreateICmpEQ(dividend, ConstantInt::get(type, APInt::getSignedMinValue(bits))),
                                  b.CreateICmpEQ(divisor, Constant::getAllOnesValue(type)));
    replace = b.CreateOr(zero, overflow);
  }
  // The division by 1 gives MIN / -1 and MIN % -1 their wrapped answers.
  Value *safe = b.CreateSelect(replace, ConstantInt::get(type, 1), divisor);
  auto *divided = cast<BinaryOperator>(b.CreateBinOp(op, dividend, safe));
  divided->copyIRFlags(&division);
  Value *by_zero = quotient ? Constant::getAllOnesValue(type) : dividend;
  Value *result = b.CreateSelect(zero, by_zero, divided);
  division.replaceAllUsesWith(result);
  division.eraseFromParent();
}

} // namespace

void guard_integer_division(Module &module) {
  for (Function &function : module) {
    SmallVector<BinaryOperator *, 16> divisions;
    for (Instruction &instruction : instructions(function))
      if (auto *division = dyn_cast<BinaryOperator>(&instruction)) {
        const Instruction::BinaryOps op = division->getOpcode();
        const bool is_signed = op == Instruction::SDiv || op == Instruction::SRem;
        if ((is_signed || op == Instruction::UDiv || op == Instruction::URem) &&
            !safe_divisor(division->getOperand(1), is_signed))
          divisions.push_back(division);
      }
    for (BinaryOperator *division : divisions)
      guard(*division);
  }
}

} // namespace vorn::kernel
