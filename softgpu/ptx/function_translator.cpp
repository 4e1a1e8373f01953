#include "function_translator.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "llvm/IR/Constants.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Intrinsics.h"
#include "llvm/IR/IntrinsicsNVPTX.h"
#include "llvm/IR/Module.h"
#include "ptx_types.h"

namespace vorn::ptx {

using namespace llvm;

namespace {

using Class = PtxType::Class;

// Where a name of the body lives: a register's slot, or memory (a parameter,
// a .local array) whose address the name stands for.
struct Slot {
  enum class Kind { kRegister, kMemory };
  Kind kind = Kind::kRegister;
  Value* address = nullptr;  // the alloca, or the memory's i8* address
  Type* type = nullptr;      // a register's type
  uint64_t size = 0;         // memory: its bytes
};

bool has(const Instruction& instruction, std::string_view modifier) {
  return std::find(instruction.modifiers.begin(), instruction.modifiers.end(), modifier) != instruction.modifiers.end();
}

class BodyTranslator {
 public:
  BodyTranslator(SymbolTable& symbols, const Function& function, llvm::Function& target)
      : symbols_(symbols), function_(function), target_(target), c_(target.getContext()), b_(c_), allocas_(c_) {}

  void run() {
    entry_ = BasicBlock::Create(c_, "entry", &target_);
    allocas_.SetInsertPoint(entry_);
    scopes_.emplace_back();
    BasicBlock* body = BasicBlock::Create(c_, "body", &target_);
    b_.SetInsertPoint(body);
    bind_parameters();
    // Every label is a block, so branches may go forward.
    for (const Statement& statement : function_.body)
      if (const auto* label = std::get_if<Label>(&statement))
        labels_[label->name] = BasicBlock::Create(c_, label->name, &target_);
    for (const Statement& statement : function_.body)
      if (const auto* instruction = std::get_if<Instruction>(&statement);
          instruction && instruction->opcode == ".branchtargets") {
        std::vector<BasicBlock*> targets;
        for (const Operand& operand : instruction->operands) targets.push_back(label(operand.name, instruction->line));
        branch_tables_[instruction->call_target] = std::move(targets);
      }
    for (const Statement& statement : function_.body) {
      std::visit([this](const auto& s) { take(s); }, statement);
      if (error_) return;
    }
    if (!b_.GetInsertBlock()->getTerminator()) emit_return();
    allocas_.CreateBr(body);
  }

 private:
  // The first refusal is kept; the statement it came from ends with placeholder
  // values, and no further statement is translated.
  void refuse(int line, std::string message) {
    if (!error_) error_ = TranslateError{line, std::move(message)};
  }

 public:
  const std::optional<TranslateError>& error() const { return error_; }

 private:
  // An operand of the instruction; a refusal and the constant 0 when it has too few.
  const Operand& arg(const Instruction& instruction, std::size_t index) {
    static const Operand kMissing = [] {
      Operand zero;
      zero.kind = Operand::Kind::kInteger;
      return zero;
    }();
    if (index < instruction.operands.size()) return instruction.operands[index];
    refuse(instruction.line, instruction.opcode + " needs " + std::to_string(index + 1) + " operands");
    return kMissing;
  }
  const Slot& placeholder_slot() {
    if (!placeholder_.address)
      placeholder_ = Slot{Slot::Kind::kRegister, alloca_of(b_.getInt32Ty(), 4, "invalid"), b_.getInt32Ty(), 0};
    return placeholder_;
  }

  // ---- names ----------------------------------------------------------

  Value* alloca_of(Type* type, uint64_t align, const std::string& name) {
    AllocaInst* slot = allocas_.CreateAlloca(type, nullptr, name);
    slot->setAlignment(Align(std::max<uint64_t>(align, 1)));
    return slot;
  }

  const Slot* find(const std::string& name) {
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
      auto found = scope->find(name);
      if (found != scope->end()) return &found->second;
    }
    // %r12 of a .reg %r<26> range
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    if (digits == name.size() || digits == 0) return nullptr;
    const std::string prefix = name.substr(0, digits);
    const long index = std::strtol(name.c_str() + digits, nullptr, 10);
    for (auto range = range_list_.rbegin(); range != range_list_.rend(); ++range)
      if (range->prefix == prefix && index < range->count && range->depth < int(scopes_.size())) {
        Slot slot;
        slot.address = alloca_of(range->type, 1, name);
        slot.type = range->type;
        auto [it, inserted] = scopes_[std::size_t(range->depth)].emplace(name, slot);
        return &it->second;
      }
    return nullptr;
  }

  const Slot& register_slot(const std::string& name, int line) {
    const Slot* slot = find(name);
    if (!slot || slot->kind != Slot::Kind::kRegister) {
      refuse(line, "the register " + name + " is not declared");
      return placeholder_slot();
    }
    return *slot;
  }

  BasicBlock* label(const std::string& name, int line) {
    auto found = labels_.find(name);
    if (found == labels_.end()) {
      refuse(line, "the label " + name + " is not in " + function_.name);
      return BasicBlock::Create(c_, "invalid", &target_);
    }
    return found->second;
  }

  void bind_parameters() {
    for (unsigned i = 0; i < function_.parameters.size(); ++i) {
      const Variable& parameter = function_.parameters[i];
      Argument* argument = target_.getArg(i);
      if (parameter.space == "reg") {
        Slot slot{Slot::Kind::kRegister, alloca_of(argument->getType(), 1, parameter.name), argument->getType(), 0};
        allocas_.CreateStore(argument, slot.address);
        scopes_[0][parameter.name] = slot;
        continue;
      }
      if (argument->hasByValAttr()) {
        const uint64_t size = symbols_.module().getDataLayout().getTypeAllocSize(argument->getParamByValType());
        scopes_[0][parameter.name] =
            Slot{Slot::Kind::kMemory, allocas_.CreateBitCast(argument, allocas_.getInt8PtrTy()), nullptr, size};
        continue;
      }
      Type* type = argument->getType();
      Value* memory = alloca_of(type, std::max(8, parameter.align), parameter.name);
      Value* stored = argument;
      if (type->isPointerTy()) {
        // A C library parameter taken as a pointer keeps the .b64 the body reads.
        memory = alloca_of(allocas_.getInt64Ty(), 8, parameter.name);
        stored = allocas_.CreatePtrToInt(argument, allocas_.getInt64Ty());
      }
      allocas_.CreateStore(stored, memory);
      scopes_[0][parameter.name] = Slot{Slot::Kind::kMemory, allocas_.CreateBitCast(memory, allocas_.getInt8PtrTy()),
                                        nullptr, symbols_.module().getDataLayout().getTypeAllocSize(stored->getType())};
    }
    if (!target_.getReturnType()->isVoidTy()) {
      const uint64_t size = symbols_.module().getDataLayout().getTypeAllocSize(target_.getReturnType());
      return_slot_ = alloca_of(target_.getReturnType(), 8, "return");
      // The return parameters are places in the result.
      uint64_t offset = 0;
      for (std::size_t i = 0; i < function_.returns.size(); ++i) {
        const Variable& value = function_.returns[i];
        Value* place = allocas_.CreateBitCast(return_slot_, allocas_.getInt8PtrTy());
        if (function_.returns.size() > 1) {
          auto* layout = symbols_.module().getDataLayout().getStructLayout(cast<StructType>(target_.getReturnType()));
          offset = layout->getElementOffset(unsigned(i));
          place = allocas_.CreateConstInBoundsGEP1_64(allocas_.getInt8Ty(), place, offset);
        }
        scopes_[0][value.name] = Slot{Slot::Kind::kMemory, place, nullptr, size - offset};
      }
    }
  }

  // ---- statements -----------------------------------------------------

  void take(const RegisterDeclaration& declaration) {
    if (declaration.vector) return refuse(declaration.line, "vector registers are not supported");
    auto type = ptx_type(c_, declaration.type);
    if (!type) return refuse(declaration.line, "unknown register type ." + declaration.type);
    Type* llvm_type = type->kind == Class::kFloat && type->bits == 16 ? b_.getInt16Ty() : type->type;
    if (declaration.count == 0) {
      Slot slot{Slot::Kind::kRegister, alloca_of(llvm_type, 1, declaration.name), llvm_type, 0};
      scopes_.back()[declaration.name] = slot;
    } else {
      range_list_.push_back(Range{declaration.name, declaration.count, llvm_type, int(scopes_.size()) - 1});
    }
  }

  void take(const Variable& variable) {
    if (variable.space == "shared" || variable.space == "global" || variable.space == "const") {
      GlobalVariable* global = symbols_.add_function_variable(function_, variable);
      if (!global) return refuse(variable.line, "the variable " + variable.name + " cannot be made");
      scopes_.back()[variable.name] = Slot{Slot::Kind::kMemory, global, nullptr, 0};
      return;
    }
    auto element = ptx_type(c_, variable.type);
    if (!element || element->kind == Class::kPredicate)
      return refuse(variable.line, "the variable " + variable.name + " has no storable type");
    uint64_t count = 1;
    for (uint64_t dimension : variable.dimensions) count *= dimension;
    if (variable.vector) count *= uint64_t(variable.vector);
    const uint64_t size = count * std::max(1u, element->bits / 8);
    Value* memory = alloca_of(ArrayType::get(b_.getInt8Ty(), size), std::max(8, variable.align), variable.name);
    scopes_.back()[variable.name] =
        Slot{Slot::Kind::kMemory, allocas_.CreateBitCast(memory, allocas_.getInt8PtrTy()), nullptr, size};
  }

  void take(const Label& label) {
    BasicBlock* block = labels_.at(label.name);
    if (!b_.GetInsertBlock()->getTerminator()) b_.CreateBr(block);
    b_.SetInsertPoint(block);
  }

  void take(const ScopeBegin&) { scopes_.emplace_back(); }
  void take(const ScopeEnd& end) {
    if (scopes_.size() <= 1) return refuse(end.line, "a '}' without its '{'");
    range_list_.erase(std::remove_if(range_list_.begin(), range_list_.end(),
                                     [&](const Range& r) { return r.depth >= int(scopes_.size()) - 1; }),
                      range_list_.end());
    scopes_.pop_back();
  }

  void take(const Instruction& instruction) {
    if (instruction.opcode == ".branchtargets") return;
    if (b_.GetInsertBlock()->getTerminator()) {
      // Code after a branch or return that no label leads to.
      b_.SetInsertPoint(BasicBlock::Create(c_, "unreached", &target_));
    }
    line_ = instruction.line;
    if (!instruction.guard.empty() && instruction.opcode != "bra") {
      Value* guard = predicate(instruction.guard, instruction.guard_negated);
      BasicBlock* then = BasicBlock::Create(c_, "guarded", &target_);
      BasicBlock* rest = BasicBlock::Create(c_, "after", &target_);
      b_.CreateCondBr(guard, then, rest);
      b_.SetInsertPoint(then);
      emit(instruction);
      if (!b_.GetInsertBlock()->getTerminator()) b_.CreateBr(rest);
      b_.SetInsertPoint(rest);
      return;
    }
    emit(instruction);
  }

  // ---- values -----------------------------------------------------------

  PtxType type_named(const std::string& name) {
    auto type = ptx_type(c_, name);
    if (!type) {
      refuse(line_, "unknown type ." + name);
      return PtxType{b_.getInt32Ty(), Class::kBits, 32};
    }
    if (type->kind == Class::kFloat && type->bits == 16) type->type = b_.getHalfTy();
    return *type;
  }

  // The type modifier at position `index` from the end (0: the last).
  PtxType type_of(const Instruction& instruction, std::size_t index = 0) {
    std::size_t seen = 0;
    for (auto modifier = instruction.modifiers.rbegin(); modifier != instruction.modifiers.rend(); ++modifier)
      if (ptx_type(c_, *modifier)) {
        if (seen == index) return type_named(*modifier);
        ++seen;
      }
    refuse(instruction.line, instruction.opcode + " without a type");
    return PtxType{b_.getInt32Ty(), Class::kBits, 32};
  }

  Value* convert(Value* value, Type* to, bool signed_extension) {
    Type* from = value->getType();
    if (from == to) return value;
    const unsigned from_bits = from->getPrimitiveSizeInBits(), to_bits = to->getPrimitiveSizeInBits();
    if (from_bits == to_bits) return b_.CreateBitCast(value, to);
    Value* as_int = from->isIntegerTy() ? value : b_.CreateBitCast(value, b_.getIntNTy(from_bits));
    Value* sized = to_bits < from_bits ? b_.CreateTrunc(as_int, b_.getIntNTy(to_bits))
                   : signed_extension  ? b_.CreateSExt(as_int, b_.getIntNTy(to_bits))
                                       : b_.CreateZExt(as_int, b_.getIntNTy(to_bits));
    return to->isIntegerTy() ? sized : b_.CreateBitCast(sized, to);
  }

  Value* special_register(const std::string& name) {
    struct Entry {
      const char* name;
      Intrinsic::ID id;
    };
    static const Entry kRegisters[] = {
        {"%tid.x", Intrinsic::nvvm_read_ptx_sreg_tid_x},
        {"%tid.y", Intrinsic::nvvm_read_ptx_sreg_tid_y},
        {"%tid.z", Intrinsic::nvvm_read_ptx_sreg_tid_z},
        {"%ntid.x", Intrinsic::nvvm_read_ptx_sreg_ntid_x},
        {"%ntid.y", Intrinsic::nvvm_read_ptx_sreg_ntid_y},
        {"%ntid.z", Intrinsic::nvvm_read_ptx_sreg_ntid_z},
        {"%ctaid.x", Intrinsic::nvvm_read_ptx_sreg_ctaid_x},
        {"%ctaid.y", Intrinsic::nvvm_read_ptx_sreg_ctaid_y},
        {"%ctaid.z", Intrinsic::nvvm_read_ptx_sreg_ctaid_z},
        {"%nctaid.x", Intrinsic::nvvm_read_ptx_sreg_nctaid_x},
        {"%nctaid.y", Intrinsic::nvvm_read_ptx_sreg_nctaid_y},
        {"%nctaid.z", Intrinsic::nvvm_read_ptx_sreg_nctaid_z},
        {"%laneid", Intrinsic::nvvm_read_ptx_sreg_laneid},
        {"%warpid", Intrinsic::nvvm_read_ptx_sreg_warpid},
        {"%lanemask_eq", Intrinsic::nvvm_read_ptx_sreg_lanemask_eq},
        {"%lanemask_lt", Intrinsic::nvvm_read_ptx_sreg_lanemask_lt},
        {"%lanemask_le", Intrinsic::nvvm_read_ptx_sreg_lanemask_le},
        {"%lanemask_gt", Intrinsic::nvvm_read_ptx_sreg_lanemask_gt},
        {"%lanemask_ge", Intrinsic::nvvm_read_ptx_sreg_lanemask_ge},
        {"%clock", Intrinsic::nvvm_read_ptx_sreg_clock},
        {"%clock64", Intrinsic::nvvm_read_ptx_sreg_clock64},
    };
    for (const Entry& entry : kRegisters)
      if (name == entry.name) return b_.CreateIntrinsic(entry.id, {}, {});
    if (name == "%globaltimer") return support("__vorn_ptx_globaltimer", b_.getInt64Ty(), {});
    if (name == "%smid" || name == "%gridid") return b_.getInt32(0);
    if (name == "%nsmid") return b_.getInt32(1);
    if (name == "%nwarpid") return b_.getInt32(32);
    return nullptr;
  }

  // The address a symbol stands for, as an integer of its state space's window.
  Value* symbol_address(const std::string& name, int64_t offset) {
    Value* pointer = nullptr;
    bool shared = false;
    if (const Slot* slot = find(name); slot && slot->kind == Slot::Kind::kMemory) {
      pointer = slot->address;
      if (auto* global = dyn_cast<GlobalVariable>(pointer)) shared = global->getAddressSpace() == kSharedSpace;
    } else if (GlobalVariable* global = symbols_.variable(name)) {
      pointer = global;
      shared = global->getAddressSpace() == kSharedSpace;
    } else if (llvm::Function* function = symbols_.function(name)) {
      pointer = function;
    } else {
      refuse(line_, "the name " + name + " is not declared");
      return UndefValue::get(b_.getInt64Ty());
    }
    Value* address = b_.CreatePtrToInt(pointer, b_.getInt64Ty());
    // A shared address is an offset in the block's shared memory.
    if (shared) address = b_.CreateSub(address, b_.CreatePtrToInt(shared_window(), b_.getInt64Ty()));
    if (offset) address = b_.CreateAdd(address, b_.getInt64(uint64_t(offset)));
    return address;
  }

  Value* constant(const Operand& operand, const PtxType& type) {
    if (operand.kind == Operand::Kind::kInteger) {
      if (type.kind == Class::kPredicate) return b_.getInt1(operand.integer != 0);
      if (type.type->isFloatingPointTy()) return ConstantFP::get(type.type, double(operand.integer));
      return ConstantInt::get(type.type, uint64_t(operand.integer));
    }
    // A float literal: its bits for a bit type, its value for a float type.
    double value = operand.decimal;
    if (operand.float_width == 32) {
      if (!type.type->isFloatingPointTy() && type.bits == 32) return b_.getInt32(uint32_t(operand.float_bits));
      value = APFloat(APFloat::IEEEsingle(), APInt(32, operand.float_bits)).convertToFloat();
    } else if (operand.float_width == 64) {
      if (!type.type->isFloatingPointTy() && type.bits == 64) return b_.getInt64(operand.float_bits);
      value = APFloat(APFloat::IEEEdouble(), APInt(64, operand.float_bits)).convertToDouble();
    }
    if (type.type->isFloatingPointTy()) {
      if (operand.float_width == 32 && type.type->isFloatTy())
        return ConstantFP::get(c_, APFloat(APFloat::IEEEsingle(), APInt(32, operand.float_bits)));
      if (operand.float_width == 64 && type.type->isDoubleTy())
        return ConstantFP::get(c_, APFloat(APFloat::IEEEdouble(), APInt(64, operand.float_bits)));
      return ConstantFP::get(type.type, value);
    }
    refuse(line_, "a float literal for an integer operand");
    return UndefValue::get(type.type);
  }

  // An operand's value as the instruction's type.
  Value* read(const Operand& operand, const PtxType& type) {
    Value* value = nullptr;
    switch (operand.kind) {
      case Operand::Kind::kInteger:
      case Operand::Kind::kFloat: return constant(operand, type);
      case Operand::Kind::kRegister:
        if (Value* special = special_register(operand.name)) {
          value = special;
        } else {
          const Slot& slot = register_slot(operand.name, line_);
          value = b_.CreateLoad(slot.type, slot.address);
        }
        break;
      case Operand::Kind::kSymbol:
        if (operand.name == "WARP_SZ") return ConstantInt::get(type.type, 32);
        if (const Slot* slot = find(operand.name); slot && slot->kind == Slot::Kind::kRegister) {
          value = b_.CreateLoad(slot->type, slot->address);  // a register named without '%'
          break;
        }
        value = symbol_address(operand.name, operand.integer);
        break;
      case Operand::Kind::kVector: {
        // {a, b}: the parts packed from the lowest.
        const unsigned part = type.bits / unsigned(operand.items.size());
        Value* packed = b_.getIntN(type.bits, 0);
        for (std::size_t i = 0; i < operand.items.size(); ++i) {
          PtxType part_type{b_.getIntNTy(part), Class::kBits, part};
          Value* item = b_.CreateZExt(read(operand.items[i], part_type), b_.getIntNTy(type.bits));
          packed = b_.CreateOr(packed, b_.CreateShl(item, uint64_t(part * i)));
        }
        return convert(packed, type.type, false);
      }
      default: refuse(line_, "an operand that cannot be read"); return UndefValue::get(type.type);
    }
    if (type.kind == Class::kPredicate && !value->getType()->isIntegerTy(1))
      return b_.CreateICmpNE(value, Constant::getNullValue(value->getType()));
    Value* converted = convert(value, type.type, type.is_signed());
    if (operand.negated) converted = b_.CreateNot(converted);
    return converted;
  }

  Value* predicate(const std::string& name, bool negated) {
    const Slot& slot = register_slot(name, line_);
    Value* value = b_.CreateLoad(slot.type, slot.address);
    if (!value->getType()->isIntegerTy(1)) value = b_.CreateICmpNE(value, Constant::getNullValue(value->getType()));
    return negated ? b_.CreateNot(value) : value;
  }

  void write(const Operand& operand, Value* value, bool signed_extension = false) {
    if (operand.kind == Operand::Kind::kSink) return;
    if (operand.kind == Operand::Kind::kVector) {
      const unsigned bits = value->getType()->getPrimitiveSizeInBits();
      const unsigned part = bits / unsigned(operand.items.size());
      Value* whole = convert(value, b_.getIntNTy(bits), false);
      for (std::size_t i = 0; i < operand.items.size(); ++i)
        write(operand.items[i], b_.CreateTrunc(b_.CreateLShr(whole, uint64_t(part * i)), b_.getIntNTy(part)));
      return;
    }
    const bool plain_name = operand.kind == Operand::Kind::kSymbol && find(operand.name) &&
                            find(operand.name)->kind == Slot::Kind::kRegister;
    if (operand.kind != Operand::Kind::kRegister && !plain_name)
      return refuse(line_, "the destination is not a register");
    const Slot& slot = register_slot(operand.name, line_);
    if (slot.type->isIntegerTy(1) && !value->getType()->isIntegerTy(1))
      value = b_.CreateICmpNE(value, Constant::getNullValue(value->getType()));
    b_.CreateStore(convert(value, slot.type, signed_extension), slot.address);
  }

  // ---- memory -----------------------------------------------------------

  Value* shared_window() {
    if (!window_) {
      auto* type = FunctionType::get(b_.getInt8PtrTy(kSharedSpace), false);
      FunctionCallee window = symbols_.module().getOrInsertFunction("__vorn_shared_window", type);
      window_ = allocas_.CreateCall(window);
    }
    return window_;
  }

  std::string space_of(const Instruction& instruction) {
    for (const char* space : {"global", "shared", "local", "const", "param"})
      if (has(instruction, space)) return space;
    return "";
  }

  // The pointer an address operand names in a state space.
  Value* address(const Operand& operand, const std::string& space, Type* element) {
    Type* result = element->getPointerTo(space == "global"   ? kGlobalSpace
                                         : space == "shared" ? kSharedSpace
                                         : space == "const"  ? kConstSpace
                                                             : 0);
    if (operand.kind != Operand::Kind::kAddress) {
      refuse(line_, "expected an address in [ ]");
      return UndefValue::get(result);
    }
    unsigned address_space = space == "global"   ? kGlobalSpace
                             : space == "shared" ? kSharedSpace
                             : space == "const"  ? kConstSpace
                                                 : 0;
    Value* pointer = nullptr;
    if (operand.name.empty()) {
      pointer = b_.CreateIntToPtr(b_.getInt64(uint64_t(operand.integer)), b_.getInt8PtrTy(address_space));
    } else if (const Slot* named = find(operand.name);
               operand.name[0] == '%' || (named && named->kind == Slot::Kind::kRegister)) {
      const Slot& slot = register_slot(operand.name, line_);
      Value* base = convert(b_.CreateLoad(slot.type, slot.address), b_.getInt64Ty(), false);
      if (slot.type->getPrimitiveSizeInBits() < 64)
        base = b_.CreateZExt(b_.CreateLoad(slot.type, slot.address), b_.getInt64Ty());
      if (operand.integer) base = b_.CreateAdd(base, b_.getInt64(uint64_t(operand.integer)));
      if (space == "shared") {
        pointer = b_.CreateGEP(b_.getInt8Ty(), shared_window(), base);
      } else {
        pointer = b_.CreateIntToPtr(base, b_.getInt8PtrTy(address_space));
      }
    } else {
      Value* base = nullptr;
      if (const Slot* slot = find(operand.name); slot && slot->kind == Slot::Kind::kMemory) base = slot->address;
      else if (GlobalVariable* global = symbols_.variable(operand.name)) base = global;
      else {
        refuse(line_, "the name " + operand.name + " is not declared");
        return UndefValue::get(result);
      }
      const unsigned base_space = base->getType()->getPointerAddressSpace();
      base = b_.CreatePointerCast(base, b_.getInt8PtrTy(base_space));
      if (operand.integer) base = b_.CreateGEP(b_.getInt8Ty(), base, b_.getInt64(uint64_t(operand.integer)));
      pointer = base_space == address_space ? base : b_.CreateAddrSpaceCast(base, b_.getInt8PtrTy(address_space));
    }
    return b_.CreatePointerCast(pointer, element->getPointerTo(address_space));
  }

  int vector_width(const Instruction& instruction) {
    for (const std::string& modifier : instruction.modifiers)
      if (modifier == "v2") return 2;
      else if (modifier == "v4") return 4;
      else if (modifier == "v8") return 8;
    return 1;
  }

  // The type memory holds: f16 as its bits, as registers hold it.
  Type* memory_type(const PtxType& type) {
    return type.kind == Class::kFloat && type.bits == 16 ? b_.getInt16Ty() : type.type;
  }

  AtomicOrdering ordering_of(const Instruction& instruction, AtomicOrdering fallback) {
    if (has(instruction, "relaxed")) return AtomicOrdering::Monotonic;
    if (has(instruction, "acquire")) return AtomicOrdering::Acquire;
    if (has(instruction, "release")) return AtomicOrdering::Release;
    if (has(instruction, "acq_rel")) return AtomicOrdering::AcquireRelease;
    return fallback;
  }

  void emit_load(const Instruction& instruction) {
    const PtxType type = type_of(instruction);
    const std::string space = space_of(instruction);
    const int width = vector_width(instruction);
    Type* element = type.kind == Class::kPredicate ? b_.getInt8Ty() : memory_type(type);
    if (instruction.operands.size() != 2) return refuse(line_, "ld takes a destination and an address");
    if (width == 1) {
      auto* load = b_.CreateLoad(element, address(arg(instruction, 1), space, element));
      load->setAlignment(Align(std::max(1u, type.bits / 8)));
      if (has(instruction, "volatile")) load->setVolatile(true);
      if (has(instruction, "relaxed") || has(instruction, "acquire"))
        load->setAtomic(ordering_of(instruction, AtomicOrdering::Monotonic));
      write(arg(instruction, 0), load, type.is_signed());
      return;
    }
    Type* vector = FixedVectorType::get(element, unsigned(width));
    auto* load = b_.CreateLoad(vector, address(arg(instruction, 1), space, vector));
    load->setAlignment(Align(std::max(1u, type.bits / 8) * unsigned(width)));
    if (has(instruction, "volatile")) load->setVolatile(true);
    const Operand& destination = arg(instruction, 0);
    if (destination.kind != Operand::Kind::kVector || int(destination.items.size()) != width)
      return refuse(line_, "a vector load needs a vector of " + std::to_string(width) + " registers");
    for (int i = 0; i < width; ++i)
      write(destination.items[std::size_t(i)], b_.CreateExtractElement(load, uint64_t(i)), type.is_signed());
  }

  void emit_store(const Instruction& instruction) {
    const PtxType type = type_of(instruction);
    const std::string space = space_of(instruction);
    const int width = vector_width(instruction);
    if (instruction.operands.size() != 2) return refuse(line_, "st takes an address and a value");
    Type* element = memory_type(type);
    PtxType as_stored = type;
    as_stored.type = element;
    if (width == 1) {
      Value* value = read(arg(instruction, 1), as_stored);
      auto* store = b_.CreateStore(value, address(arg(instruction, 0), space, element));
      store->setAlignment(Align(std::max(1u, type.bits / 8)));
      if (has(instruction, "volatile")) store->setVolatile(true);
      if (has(instruction, "relaxed") || has(instruction, "release"))
        store->setAtomic(ordering_of(instruction, AtomicOrdering::Monotonic));
      return;
    }
    const Operand& source = arg(instruction, 1);
    if (source.kind != Operand::Kind::kVector || int(source.items.size()) != width)
      return refuse(line_, "a vector store needs a vector of " + std::to_string(width) + " values");
    Type* vector = FixedVectorType::get(element, unsigned(width));
    Value* packed = UndefValue::get(vector);
    for (int i = 0; i < width; ++i)
      packed = b_.CreateInsertElement(packed, read(source.items[std::size_t(i)], as_stored), uint64_t(i));
    auto* store = b_.CreateStore(packed, address(arg(instruction, 0), space, vector));
    store->setAlignment(Align(std::max(1u, type.bits / 8) * unsigned(width)));
    if (has(instruction, "volatile")) store->setVolatile(true);
  }

  void emit_atomic(const Instruction& instruction, bool returns) {
    const PtxType type = type_of(instruction);
    std::string space = space_of(instruction);
    const std::size_t first = returns ? 1 : 0;
    if (instruction.operands.size() < first + 2) return refuse(line_, instruction.opcode + " has too few operands");
    Value* pointer = address(arg(instruction, first), space, type.type);
    Value* operand = read(arg(instruction, first + 1), type);
    const AtomicOrdering ordering = ordering_of(instruction, AtomicOrdering::Monotonic);
    Value* old = nullptr;
    auto rmw = [&](AtomicRMWInst::BinOp op) {
      old = b_.CreateAtomicRMW(op, pointer, operand, MaybeAlign(type.bits / 8), ordering);
    };
    if (has(instruction, "cas")) {
      if (instruction.operands.size() < first + 3) return refuse(line_, "atom.cas needs a compare and a new value");
      Value* replacement = read(arg(instruction, first + 2), type);
      Value* compare = operand;
      Type* int_type = b_.getIntNTy(type.bits);
      Value* int_pointer =
          b_.CreatePointerCast(pointer, int_type->getPointerTo(pointer->getType()->getPointerAddressSpace()));
      auto* exchange = b_.CreateAtomicCmpXchg(
          int_pointer, convert(compare, int_type, false), convert(replacement, int_type, false),
          MaybeAlign(type.bits / 8), ordering == AtomicOrdering::Monotonic ? AtomicOrdering::Monotonic : ordering,
          AtomicOrdering::Monotonic);
      old = convert(b_.CreateExtractValue(exchange, 0), type.type, false);
    } else if (has(instruction, "add")) {
      rmw(type.is_float() ? AtomicRMWInst::FAdd : AtomicRMWInst::Add);
    } else if (has(instruction, "sub")) {
      rmw(AtomicRMWInst::Sub);
    } else if (has(instruction, "exch")) {
      rmw(AtomicRMWInst::Xchg);
    } else if (has(instruction, "and")) {
      rmw(AtomicRMWInst::And);
    } else if (has(instruction, "or")) {
      rmw(AtomicRMWInst::Or);
    } else if (has(instruction, "xor")) {
      rmw(AtomicRMWInst::Xor);
    } else if (has(instruction, "min")) {
      if (type.is_float()) return refuse(line_, "a float atomic minimum is not supported");
      rmw(type.is_signed() ? AtomicRMWInst::Min : AtomicRMWInst::UMin);
    } else if (has(instruction, "max")) {
      if (type.is_float()) return refuse(line_, "a float atomic maximum is not supported");
      rmw(type.is_signed() ? AtomicRMWInst::Max : AtomicRMWInst::UMax);
    } else if (has(instruction, "inc") || has(instruction, "dec")) {
      // inc: old >= b ? 0 : old + 1; dec: old == 0 || old > b ? b : old - 1, by compare and swap.
      const bool increment = has(instruction, "inc");
      BasicBlock* before = b_.GetInsertBlock();
      BasicBlock* loop = BasicBlock::Create(c_, "atomic.retry", &target_);
      BasicBlock* done = BasicBlock::Create(c_, "atomic.done", &target_);
      auto* start = b_.CreateLoad(type.type, pointer);
      start->setAtomic(AtomicOrdering::Monotonic);
      start->setAlignment(Align(type.bits / 8));
      b_.CreateBr(loop);
      b_.SetInsertPoint(loop);
      PHINode* current = b_.CreatePHI(type.type, 2);
      current->addIncoming(start, before);
      Value* next = increment ? b_.CreateSelect(b_.CreateICmpUGE(current, operand), ConstantInt::get(type.type, 0),
                                                b_.CreateAdd(current, ConstantInt::get(type.type, 1)))
                              : b_.CreateSelect(b_.CreateOr(b_.CreateICmpEQ(current, ConstantInt::get(type.type, 0)),
                                                            b_.CreateICmpUGT(current, operand)),
                                                operand, b_.CreateSub(current, ConstantInt::get(type.type, 1)));
      auto* exchange = b_.CreateAtomicCmpXchg(pointer, current, next, MaybeAlign(type.bits / 8), ordering,
                                              AtomicOrdering::Monotonic);
      Value* seen = b_.CreateExtractValue(exchange, 0);
      current->addIncoming(seen, loop);
      b_.CreateCondBr(b_.CreateExtractValue(exchange, 1), done, loop);
      b_.SetInsertPoint(done);
      old = seen;
    } else {
      return refuse(line_, "the atomic operation of " + instruction.opcode + " is not supported");
    }
    if (returns) write(arg(instruction, 0), old);
  }

  // ---- helpers ----------------------------------------------------------

  Value* support(const std::string& name, Type* result, std::vector<Value*> arguments) {
    std::vector<Type*> types;
    for (Value* argument : arguments) types.push_back(argument->getType());
    FunctionCallee callee = symbols_.module().getOrInsertFunction(name, FunctionType::get(result, types, false));
    return b_.CreateCall(callee, arguments);
  }

  Value* intrinsic(Intrinsic::ID id, std::vector<Type*> types, std::vector<Value*> arguments) {
    return b_.CreateIntrinsic(id, types, arguments);
  }

  Value* flush_subnormal(Value* value) {
    if (!value->getType()->isFloatTy()) return value;
    Value* magnitude = intrinsic(Intrinsic::fabs, {value->getType()}, {value});
    Value* tiny = b_.CreateFCmpOLT(magnitude, ConstantFP::get(value->getType(), 1.17549435e-38));
    Value* zero = intrinsic(Intrinsic::copysign, {value->getType()}, {ConstantFP::get(value->getType(), 0.0), value});
    return b_.CreateSelect(tiny, zero, value);
  }

  Value* saturate(Value* value) {
    Type* type = value->getType();
    // [0, 1], NaN to 0
    Value* low =
        b_.CreateSelect(b_.CreateFCmpOGT(value, ConstantFP::get(type, 0.0)), value, ConstantFP::get(type, 0.0));
    return b_.CreateSelect(b_.CreateFCmpOLT(low, ConstantFP::get(type, 1.0)), low, ConstantFP::get(type, 1.0));
  }

  // The rounding of a float instruction: 'n' nearest, 'z' toward zero, 'm' down, 'p' up.
  char rounding(const Instruction& instruction) {
    for (const std::string& modifier : instruction.modifiers) {
      if (modifier == "rn" || modifier == "rni") return 'n';
      if (modifier == "rz" || modifier == "rzi") return 'z';
      if (modifier == "rm" || modifier == "rmi") return 'm';
      if (modifier == "rp" || modifier == "rpi") return 'p';
    }
    return 'n';
  }

  // Float results: flushed with .ftz, clamped with .sat.
  Value* finish_float(const Instruction& instruction, Value* value) {
    if (has(instruction, "ftz")) value = flush_subnormal(value);
    if (has(instruction, "sat")) value = saturate(value);
    return value;
  }

  std::vector<Value*> float_inputs(const Instruction& instruction, const PtxType& type, std::size_t count) {
    std::vector<Value*> inputs;
    for (std::size_t i = 1; i <= count; ++i) {
      Value* value = read(arg(instruction, i), type);
      if (has(instruction, "ftz")) value = flush_subnormal(value);
      inputs.push_back(value);
    }
    return inputs;
  }

  Value* directed(const std::string& operation, char mode, const PtxType& type, std::vector<Value*> inputs) {
    if (!type.type->isFloatTy()) {
      refuse(line_, operation + " with a directed rounding is only supported for .f32");
      return UndefValue::get(type.type);
    }
    const char* suffix = mode == 'z' ? "rz" : mode == 'm' ? "rd" : "ru";
    return support("__vorn_ptx_" + operation + "_" + suffix, type.type, std::move(inputs));
  }
  bool need(const Instruction& instruction, std::size_t operands) {
    if (instruction.operands.size() >= operands) return true;
    refuse(line_, instruction.opcode + " needs " + std::to_string(operands) + " operands");
    return false;
  }

  // ---- integer arithmetic --------------------------------------------------

  Value* wide(Value* value, const PtxType& type) {
    return type.is_signed() ? b_.CreateSExt(value, b_.getIntNTy(type.bits * 2))
                            : b_.CreateZExt(value, b_.getIntNTy(type.bits * 2));
  }

  Value* multiply(const Instruction& instruction, const PtxType& type, Value* a, Value* x) {
    if (has(instruction, "wide")) return b_.CreateMul(wide(a, type), wide(x, type));
    if (has(instruction, "hi")) {
      Value* product = b_.CreateMul(wide(a, type), wide(x, type));
      return b_.CreateTrunc(b_.CreateLShr(product, uint64_t(type.bits)), type.type);
    }
    return b_.CreateMul(a, x);
  }

  Value* carry_in() {
    if (!carry_) {
      carry_ = alloca_of(b_.getInt1Ty(), 1, "carry");
      allocas_.CreateStore(allocas_.getInt1(false), carry_);
    }
    return b_.CreateZExt(b_.CreateLoad(b_.getInt1Ty(), carry_), b_.getIntNTy(32));
  }

  // a + b (+ carry), the carry flag set with .cc.
  Value* add_with_carry(const Instruction& instruction, const PtxType& type, Value* a, Value* x, bool with_carry,
                        bool subtract) {
    Value* in = with_carry ? b_.CreateZExtOrTrunc(carry_in(), type.type) : ConstantInt::get(type.type, 0);
    Value* sum = nullptr;
    Value* out = nullptr;
    if (!subtract) {
      Value* first = b_.CreateAdd(a, x);
      sum = b_.CreateAdd(first, in);
      out = b_.CreateOr(b_.CreateICmpULT(first, a), b_.CreateICmpULT(sum, first));
    } else {
      Value* first = b_.CreateSub(a, x);
      sum = b_.CreateSub(first, in);
      out = b_.CreateOr(b_.CreateICmpULT(a, x), b_.CreateICmpULT(first, in));
    }
    if (has(instruction, "cc")) {
      if (!carry_) (void)carry_in();
      b_.CreateStore(out, carry_);
    }
    return sum;
  }

  Value* divide(bool remainder, const PtxType& type, Value* a, Value* x) {
    // No trap: x / 0 is all ones, x % 0 is x; the signed overflow gives the dividend (quotient) and 0.
    Value* zero = ConstantInt::get(type.type, 0);
    Value* by_zero = b_.CreateICmpEQ(x, zero);
    Value* safe = b_.CreateSelect(by_zero, ConstantInt::get(type.type, 1), x);
    Value* result = nullptr;
    if (type.is_signed()) {
      Value* overflow =
          b_.CreateAnd(b_.CreateICmpEQ(a, ConstantInt::get(type.type, APInt::getSignedMinValue(type.bits))),
                       b_.CreateICmpEQ(x, ConstantInt::getAllOnesValue(type.type)));
      safe = b_.CreateSelect(overflow, ConstantInt::get(type.type, 1), safe);
      result = remainder ? b_.CreateSRem(a, safe) : b_.CreateSDiv(a, safe);
      result = b_.CreateSelect(overflow, remainder ? zero : a, result);
    } else {
      result = remainder ? b_.CreateURem(a, safe) : b_.CreateUDiv(a, safe);
    }
    return b_.CreateSelect(by_zero, remainder ? a : ConstantInt::getAllOnesValue(type.type), result);
  }

  Value* shift(const std::string& opcode, const PtxType& type, Value* a, Value* amount) {
    Type* int_type = b_.getIntNTy(type.bits);
    a = convert(a, int_type, false);
    amount = b_.CreateZExtOrTrunc(amount, int_type);
    Value* width = ConstantInt::get(int_type, type.bits);
    Value* too_far = b_.CreateICmpUGE(amount, width);
    if (opcode == "shl") return b_.CreateSelect(too_far, ConstantInt::get(int_type, 0), b_.CreateShl(a, amount));
    if (type.is_signed())
      return b_.CreateAShr(a, b_.CreateSelect(too_far, ConstantInt::get(int_type, type.bits - 1), amount));
    return b_.CreateSelect(too_far, ConstantInt::get(int_type, 0), b_.CreateLShr(a, amount));
  }

  Value* bit_field_extract(const PtxType& type, Value* a, Value* position, Value* length) {
    Type* t = type.type;
    Value* pos = b_.CreateAnd(b_.CreateZExtOrTrunc(position, t), ConstantInt::get(t, 0xff));
    Value* len = b_.CreateAnd(b_.CreateZExtOrTrunc(length, t), ConstantInt::get(t, 0xff));
    Value* bits = ConstantInt::get(t, type.bits);
    Value* past = b_.CreateICmpUGE(pos, bits);
    Value* safe_pos = b_.CreateSelect(past, ConstantInt::get(t, type.bits - 1), pos);
    Value* shifted = type.is_signed() ? b_.CreateAShr(a, safe_pos) : b_.CreateLShr(a, safe_pos);
    if (!type.is_signed()) shifted = b_.CreateSelect(past, ConstantInt::get(t, 0), shifted);
    Value* whole = b_.CreateICmpUGE(len, bits);
    Value* safe_len = b_.CreateSelect(whole, ConstantInt::get(t, 1), len);
    Value* keep = b_.CreateSub(bits, safe_len);  // bits above the field
    Value* field = type.is_signed() ? b_.CreateAShr(b_.CreateShl(shifted, keep), keep)
                                    : b_.CreateLShr(b_.CreateShl(shifted, keep), keep);
    Value* result = b_.CreateSelect(whole, shifted, field);
    return b_.CreateSelect(b_.CreateICmpEQ(len, ConstantInt::get(t, 0)), ConstantInt::get(t, 0), result);
  }

  Value* bit_field_insert(const PtxType& type, Value* a, Value* base, Value* position, Value* length) {
    Type* t = type.type;
    Value* pos = b_.CreateAnd(b_.CreateZExtOrTrunc(position, t), ConstantInt::get(t, 0xff));
    Value* len = b_.CreateAnd(b_.CreateZExtOrTrunc(length, t), ConstantInt::get(t, 0xff));
    Value* bits = ConstantInt::get(t, type.bits);
    Value* safe_len = b_.CreateSelect(b_.CreateICmpUGE(len, bits), ConstantInt::get(t, 0), len);
    Value* mask = b_.CreateSelect(b_.CreateICmpUGE(len, bits), ConstantInt::getAllOnesValue(t),
                                  b_.CreateSub(b_.CreateShl(ConstantInt::get(t, 1), safe_len), ConstantInt::get(t, 1)));
    Value* past = b_.CreateICmpUGE(pos, bits);
    Value* safe_pos = b_.CreateSelect(past, ConstantInt::get(t, 0), pos);
    Value* placed = b_.CreateShl(mask, safe_pos);
    Value* result =
        b_.CreateOr(b_.CreateAnd(base, b_.CreateNot(placed)), b_.CreateAnd(b_.CreateShl(a, safe_pos), placed));
    return b_.CreateSelect(past, base, result);
  }

  Value* permute(Value* a, Value* x, Value* selector, const Instruction& instruction) {
    for (const char* mode : {"f4e", "b4e", "rc8", "ecl", "ecr", "rc16"})
      if (has(instruction, mode)) {
        refuse(line_, std::string("prmt.") + mode + " is not supported");
        return UndefValue::get(b_.getInt32Ty());
      }
    Value* both = b_.CreateOr(b_.CreateZExt(a, b_.getInt64Ty()), b_.CreateShl(b_.CreateZExt(x, b_.getInt64Ty()), 32));
    Value* result = b_.getInt32(0);
    for (unsigned i = 0; i < 4; ++i) {
      Value* select = b_.CreateAnd(b_.CreateLShr(selector, 4 * i), 0xf);
      Value* index = b_.CreateZExt(b_.CreateAnd(select, 7), b_.getInt64Ty());
      Value* byte = b_.CreateTrunc(b_.CreateLShr(both, b_.CreateMul(index, b_.getInt64(8))), b_.getInt32Ty());
      byte = b_.CreateAnd(byte, 0xff);
      Value* sign =
          b_.CreateSelect(b_.CreateICmpNE(b_.CreateAnd(byte, 0x80), b_.getInt32(0)), b_.getInt32(0xff), b_.getInt32(0));
      byte = b_.CreateSelect(b_.CreateICmpNE(b_.CreateAnd(select, 8), b_.getInt32(0)), sign, byte);
      result = b_.CreateOr(result, b_.CreateShl(byte, 8 * i));
    }
    return result;
  }

  Value* logic3(Value* a, Value* x, Value* y, uint64_t table) {
    Value* result = ConstantInt::get(a->getType(), 0);
    for (unsigned i = 0; i < 8; ++i) {
      if (!((table >> i) & 1)) continue;
      Value* term = b_.CreateAnd(b_.CreateAnd((i & 4) ? a : b_.CreateNot(a), (i & 2) ? x : b_.CreateNot(x)),
                                 (i & 1) ? y : b_.CreateNot(y));
      result = b_.CreateOr(result, term);
    }
    return result;
  }

  // ---- comparisons ----------------------------------------------------------

  Value* compare(const std::string& op, const PtxType& type, Value* a, Value* x) {
    if (type.is_float()) {
      static const std::map<std::string, CmpInst::Predicate> kFloat = {
          {"eq", CmpInst::FCMP_OEQ},  {"ne", CmpInst::FCMP_ONE},  {"lt", CmpInst::FCMP_OLT},
          {"le", CmpInst::FCMP_OLE},  {"gt", CmpInst::FCMP_OGT},  {"ge", CmpInst::FCMP_OGE},
          {"equ", CmpInst::FCMP_UEQ}, {"neu", CmpInst::FCMP_UNE}, {"ltu", CmpInst::FCMP_ULT},
          {"leu", CmpInst::FCMP_ULE}, {"gtu", CmpInst::FCMP_UGT}, {"geu", CmpInst::FCMP_UGE},
          {"num", CmpInst::FCMP_ORD}, {"nan", CmpInst::FCMP_UNO}};
      auto found = kFloat.find(op);
      if (found == kFloat.end()) {
        refuse(line_, "unknown float comparison ." + op);
        return b_.getFalse();
      }
      return b_.CreateFCmp(found->second, a, x);
    }
    const bool is_signed = type.is_signed();
    static const std::map<std::string, std::pair<CmpInst::Predicate, CmpInst::Predicate>> kInteger = {
        {"eq", {CmpInst::ICMP_EQ, CmpInst::ICMP_EQ}},   {"ne", {CmpInst::ICMP_NE, CmpInst::ICMP_NE}},
        {"lt", {CmpInst::ICMP_ULT, CmpInst::ICMP_SLT}}, {"le", {CmpInst::ICMP_ULE, CmpInst::ICMP_SLE}},
        {"gt", {CmpInst::ICMP_UGT, CmpInst::ICMP_SGT}}, {"ge", {CmpInst::ICMP_UGE, CmpInst::ICMP_SGE}},
        {"lo", {CmpInst::ICMP_ULT, CmpInst::ICMP_ULT}}, {"ls", {CmpInst::ICMP_ULE, CmpInst::ICMP_ULE}},
        {"hi", {CmpInst::ICMP_UGT, CmpInst::ICMP_UGT}}, {"hs", {CmpInst::ICMP_UGE, CmpInst::ICMP_UGE}}};
    auto found = kInteger.find(op);
    if (found == kInteger.end()) {
      refuse(line_, "unknown comparison ." + op);
      return b_.getFalse();
    }
    return b_.CreateICmp(is_signed ? found->second.second : found->second.first, a, x);
  }

  // setp/set: the comparison, combined with a third predicate by .and/.or/.xor.
  std::pair<Value*, Value*> comparison(const Instruction& instruction, const PtxType& type) {
    if (!need(instruction, 3) || instruction.modifiers.empty()) {
      refuse(line_, instruction.opcode + " needs a comparison");
      return {b_.getFalse(), b_.getFalse()};
    }
    const std::string& op = instruction.modifiers[0];
    Value* a = read(arg(instruction, 1), type);
    Value* x = read(arg(instruction, 2), type);
    if (has(instruction, "ftz")) {
      a = flush_subnormal(a);
      x = flush_subnormal(x);
    }
    Value* t = compare(op, type, a, x);
    Value* f = b_.CreateNot(t);
    for (const char* combine : {"and", "or", "xor"})
      if (has(instruction, combine)) {
        Value* c = read(arg(instruction, 3), PtxType{b_.getInt1Ty(), Class::kPredicate, 1});
        auto join = [&](Value* v) {
          return std::string(combine) == "and"  ? b_.CreateAnd(v, c)
                 : std::string(combine) == "or" ? b_.CreateOr(v, c)
                                                : b_.CreateXor(v, c);
        };
        t = join(t);
        f = join(f);
      }
    return {t, f};
  }

  // ---- conversions ----------------------------------------------------------

  Value* round_to_integer(Value* value, char mode) {
    Intrinsic::ID id = mode == 'n'   ? Intrinsic::roundeven
                       : mode == 'z' ? Intrinsic::trunc
                       : mode == 'm' ? Intrinsic::floor
                                     : Intrinsic::ceil;
    return intrinsic(id, {value->getType()}, {value});
  }

  Value* emit_convert(const Instruction& instruction) {
    const PtxType to = type_of(instruction, 1);
    const PtxType from = type_of(instruction, 0);
    if (!need(instruction, 2)) return UndefValue::get(to.type);
    Value* value = read(arg(instruction, 1), from);
    const char mode = rounding(instruction);
    const bool integer_rounding =
        has(instruction, "rni") || has(instruction, "rzi") || has(instruction, "rmi") || has(instruction, "rpi");
    if (from.is_float() && has(instruction, "ftz")) value = flush_subnormal(value);
    if (from.is_integer() && to.is_integer()) {
      Value* result = from.bits == to.bits  ? value
                      : from.bits > to.bits ? b_.CreateTrunc(value, to.type)
                      : from.is_signed()    ? b_.CreateSExt(value, to.type)
                                            : b_.CreateZExt(value, to.type);
      if (has(instruction, "sat")) {
        // Clamp the source value into the destination's range.
        const unsigned bits = std::max(from.bits, to.bits) + 1;
        Value* wide_value =
            from.is_signed() ? b_.CreateSExt(value, b_.getIntNTy(bits)) : b_.CreateZExt(value, b_.getIntNTy(bits));
        APInt low = to.is_signed() ? APInt::getSignedMinValue(to.bits).sext(bits) : APInt(bits, 0);
        APInt high =
            to.is_signed() ? APInt::getSignedMaxValue(to.bits).sext(bits) : APInt::getMaxValue(to.bits).zext(bits);
        Value* clamped = b_.CreateSelect(b_.CreateICmpSLT(wide_value, b_.getInt(low)), b_.getInt(low), wide_value);
        clamped = b_.CreateSelect(b_.CreateICmpSGT(clamped, b_.getInt(high)), b_.getInt(high), clamped);
        result = b_.CreateTrunc(clamped, to.type);
      }
      return result;
    }
    if (from.is_float() && to.is_integer()) {
      Value* rounded = round_to_integer(value, integer_rounding ? mode : 'z');
      return intrinsic(to.is_signed() ? Intrinsic::fptosi_sat : Intrinsic::fptoui_sat, {to.type, from.type}, {rounded});
    }
    if (from.is_integer() && to.is_float()) {
      if (mode != 'n') {
        if (!to.type->isFloatTy() || from.bits > 32) {
          refuse(line_, "cvt with a directed rounding to this type is not supported");
          return UndefValue::get(to.type);
        }
        Value* exact =
            from.is_signed() ? b_.CreateSIToFP(value, b_.getDoubleTy()) : b_.CreateUIToFP(value, b_.getDoubleTy());
        return finish_float(instruction, directed("f32_from_f64", mode, to, {exact}));
      }
      Value* result = from.is_signed() ? b_.CreateSIToFP(value, to.type) : b_.CreateUIToFP(value, to.type);
      return finish_float(instruction, result);
    }
    if (from.is_float() && to.is_float()) {
      Value* result = nullptr;
      if (from.bits == to.bits) {
        result = integer_rounding ? round_to_integer(value, mode) : value;
      } else if (from.bits < to.bits) {
        result = b_.CreateFPExt(value, to.type);
      } else if (mode == 'n') {
        result = b_.CreateFPTrunc(value, to.type);
      } else {
        if (!from.type->isDoubleTy() || !to.type->isFloatTy()) {
          refuse(line_, "this cvt rounding is not supported");
          return UndefValue::get(to.type);
        }
        result = directed("f32_from_f64", mode, to, {value});
      }
      return finish_float(instruction, result);
    }
    // bf16 as bits: from f32 rounded to nearest even, to f32 exactly.
    if (instruction.modifiers.size() >= 2 && to.bits == 16 && has(instruction, "bf16") && from.type->isFloatTy()) {
      Value* bits = b_.CreateBitCast(value, b_.getInt32Ty());
      Value* rounded = b_.CreateAdd(bits, b_.CreateAdd(b_.getInt32(0x7fff), b_.CreateAnd(b_.CreateLShr(bits, 16), 1)));
      Value* nan = b_.CreateFCmpUNO(value, value);
      Value* result = b_.CreateSelect(nan, b_.getInt32(0x7fc00000), rounded);
      return b_.CreateTrunc(b_.CreateLShr(result, 16), b_.getInt16Ty());
    }
    refuse(line_, "this cvt is not supported");
    return UndefValue::get(to.type);
  }

  // ---- warp operations --------------------------------------------------------

  Value* lane_id() { return b_.CreateIntrinsic(Intrinsic::nvvm_read_ptx_sreg_laneid, {}, {}); }

  void emit_shuffle(const Instruction& instruction) {
    if (!need(instruction, 5)) return;
    const PtxType bits{b_.getInt32Ty(), Class::kBits, 32};
    Value* a = read(arg(instruction, 1), bits);
    Value* lane = read(arg(instruction, 2), bits);
    Value* clamp = read(arg(instruction, 3), bits);
    Value* mask = read(arg(instruction, 4), bits);
    Intrinsic::ID id = has(instruction, "up")     ? Intrinsic::nvvm_shfl_sync_up_i32
                       : has(instruction, "down") ? Intrinsic::nvvm_shfl_sync_down_i32
                       : has(instruction, "bfly") ? Intrinsic::nvvm_shfl_sync_bfly_i32
                                                  : Intrinsic::nvvm_shfl_sync_idx_i32;
    write(arg(instruction, 0), intrinsic(id, {}, {mask, a, lane, clamp}));
    if (!arg(instruction, 0).second) return;
    // Whether the source lane was in range, by the shuffle's own rule.
    Value* self = lane_id();
    Value* b5 = b_.CreateAnd(lane, 31);
    Value* c5 = b_.CreateAnd(clamp, 31);
    Value* segment = b_.CreateAnd(b_.CreateLShr(clamp, 8), 31);
    Value* max_lane = b_.CreateOr(b_.CreateAnd(self, segment), b_.CreateAnd(c5, b_.CreateNot(segment)));
    Value* min_lane = b_.CreateAnd(self, segment);
    Value* in_range = nullptr;
    if (has(instruction, "up")) {
      in_range = b_.CreateICmpSGE(b_.CreateSub(self, b5), max_lane);
    } else if (has(instruction, "down")) {
      in_range = b_.CreateICmpSLE(b_.CreateAdd(self, b5), max_lane);
    } else if (has(instruction, "bfly")) {
      in_range = b_.CreateICmpSLE(b_.CreateXor(self, b5), max_lane);
    } else {
      in_range = b_.CreateICmpSLE(b_.CreateOr(min_lane, b_.CreateAnd(b5, b_.CreateNot(segment))), max_lane);
    }
    Operand predicate;
    predicate.kind = Operand::Kind::kRegister;
    predicate.name = *arg(instruction, 0).second;
    write(predicate, in_range);
  }

  void emit_vote(const Instruction& instruction) {
    if (!need(instruction, 3)) return;
    const PtxType pred{b_.getInt1Ty(), Class::kPredicate, 1};
    const PtxType bits{b_.getInt32Ty(), Class::kBits, 32};
    Value* value = read(arg(instruction, 1), pred);
    Value* mask = read(arg(instruction, 2), bits);
    if (!has(instruction, "sync")) return refuse(line_, "vote without .sync is not supported");
    Intrinsic::ID id = has(instruction, "all")   ? Intrinsic::nvvm_vote_all_sync
                       : has(instruction, "any") ? Intrinsic::nvvm_vote_any_sync
                       : has(instruction, "uni") ? Intrinsic::nvvm_vote_uni_sync
                                                 : Intrinsic::nvvm_vote_ballot_sync;
    write(arg(instruction, 0), intrinsic(id, {}, {mask, value}));
  }

  void emit_match(const Instruction& instruction) {
    if (!need(instruction, 3)) return;
    const PtxType type = type_of(instruction);
    const PtxType bits{b_.getInt32Ty(), Class::kBits, 32};
    Value* value = read(arg(instruction, 1), type);
    Value* mask = read(arg(instruction, 2), bits);
    const bool wide = type.bits == 64;
    if (has(instruction, "any")) {
      write(
          arg(instruction, 0),
          intrinsic(wide ? Intrinsic::nvvm_match_any_sync_i64 : Intrinsic::nvvm_match_any_sync_i32, {}, {mask, value}));
      return;
    }
    Value* pair =
        intrinsic(wide ? Intrinsic::nvvm_match_all_sync_i64p : Intrinsic::nvvm_match_all_sync_i32p, {}, {mask, value});
    write(arg(instruction, 0), b_.CreateExtractValue(pair, 0));
    if (arg(instruction, 0).second) {
      Operand predicate;
      predicate.kind = Operand::Kind::kRegister;
      predicate.name = *arg(instruction, 0).second;
      write(predicate, b_.CreateExtractValue(pair, 1));
    }
  }

  void emit_redux(const Instruction& instruction) {
    if (!need(instruction, 3)) return;
    const PtxType type = type_of(instruction);
    const PtxType bits{b_.getInt32Ty(), Class::kBits, 32};
    Value* value = read(arg(instruction, 1), bits);
    Value* mask = read(arg(instruction, 2), bits);
    Intrinsic::ID id = has(instruction, "add") ? Intrinsic::nvvm_redux_sync_add
                       : has(instruction, "min")
                           ? (type.is_signed() ? Intrinsic::nvvm_redux_sync_min : Intrinsic::nvvm_redux_sync_umin)
                       : has(instruction, "max")
                           ? (type.is_signed() ? Intrinsic::nvvm_redux_sync_max : Intrinsic::nvvm_redux_sync_umax)
                       : has(instruction, "and") ? Intrinsic::nvvm_redux_sync_and
                       : has(instruction, "or")  ? Intrinsic::nvvm_redux_sync_or
                                                 : Intrinsic::nvvm_redux_sync_xor;
    write(arg(instruction, 0), intrinsic(id, {}, {value, mask}));
  }

  void emit_barrier(const Instruction& instruction) {
    if (has(instruction, "arrive")) return refuse(line_, "bar.arrive is not supported");
    if (instruction.opcode == "bar" && has(instruction, "warp")) {
      if (!need(instruction, 1)) return;
      intrinsic(Intrinsic::nvvm_bar_warp_sync, {},
                {read(arg(instruction, 0), PtxType{b_.getInt32Ty(), Class::kBits, 32})});
      return;
    }
    if (has(instruction, "red")) {
      // bar.red.op d, a{, b}, {!}c
      if (!need(instruction, 3)) return;
      const PtxType pred{b_.getInt1Ty(), Class::kPredicate, 1};
      Value* c = read(instruction.operands.back(), pred);
      Value* as_int = b_.CreateZExt(c, b_.getInt32Ty());
      if (has(instruction, "popc")) {
        write(arg(instruction, 0), intrinsic(Intrinsic::nvvm_barrier0_popc, {}, {as_int}));
      } else if (has(instruction, "and")) {
        write(arg(instruction, 0), intrinsic(Intrinsic::nvvm_barrier0_and, {}, {as_int}));
      } else {
        write(arg(instruction, 0), intrinsic(Intrinsic::nvvm_barrier0_or, {}, {as_int}));
      }
      return;
    }
    intrinsic(Intrinsic::nvvm_barrier0, {}, {});
  }

  // ---- calls and returns ------------------------------------------------------------

  void emit_return() {
    if (target_.getReturnType()->isVoidTy()) {
      b_.CreateRetVoid();
      return;
    }
    b_.CreateRet(b_.CreateLoad(target_.getReturnType(), return_slot_));
  }

  Value* memory_named(const std::string& name) {
    const Slot* slot = find(name);
    if (!slot || slot->kind != Slot::Kind::kMemory) {
      refuse(line_, "the parameter " + name + " is not declared");
      return alloca_of(b_.getInt64Ty(), 8, "invalid");
    }
    return slot->address;
  }

  void emit_call(const Instruction& instruction) {
    if (instruction.call_target.empty() || instruction.call_target[0] == '%')
      return refuse(line_, "indirect calls are not supported");
    llvm::Function* callee = symbols_.function(instruction.call_target);
    if (!callee) return refuse(line_, "the function " + instruction.call_target + " is not declared");
    if (callee->arg_size() != instruction.call_arguments.size())
      return refuse(line_, "the call of " + instruction.call_target + " passes " +
                               std::to_string(instruction.call_arguments.size()) + " arguments for " +
                               std::to_string(callee->arg_size()));
    std::vector<Value*> arguments;
    for (unsigned i = 0; i < callee->arg_size(); ++i) {
      Type* type = callee->getArg(i)->getType();
      Value* memory = memory_named(instruction.call_arguments[i]);
      Type* stored = type->isPointerTy() ? b_.getInt64Ty() : type;
      Value* value = b_.CreateLoad(stored, b_.CreatePointerCast(memory, stored->getPointerTo()));
      if (type->isPointerTy()) value = b_.CreateIntToPtr(value, type);
      arguments.push_back(value);
    }
    Value* result = b_.CreateCall(callee, arguments);
    if (instruction.call_returns.empty() || callee->getReturnType()->isVoidTy()) return;
    Value* memory = memory_named(instruction.call_returns[0]);
    if (instruction.call_returns.size() > 1) {
      auto* layout = symbols_.module().getDataLayout().getStructLayout(cast<StructType>(callee->getReturnType()));
      for (unsigned i = 0; i < instruction.call_returns.size(); ++i) {
        Value* field = b_.CreateExtractValue(result, i);
        Value* place = memory_named(instruction.call_returns[i]);
        (void)layout;
        b_.CreateStore(field, b_.CreatePointerCast(place, field->getType()->getPointerTo()));
      }
      return;
    }
    if (result->getType()->isPointerTy()) result = b_.CreatePtrToInt(result, b_.getInt64Ty());
    b_.CreateStore(result, b_.CreatePointerCast(memory, result->getType()->getPointerTo()));
  }

  // ---- the instruction table ---------------------------------------------------------

  void emit(const Instruction& instruction) {
    const std::string& op = instruction.opcode;
    auto result_of = [&](Value* value, bool signed_extension = false) {
      write(arg(instruction, 0), value, signed_extension);
    };
    if (op == "ld" || op == "ldu") return emit_load(instruction);
    if (op == "st") return emit_store(instruction);
    if (op == "atom") return emit_atomic(instruction, true);
    if (op == "red") return emit_atomic(instruction, false);
    if (op == "bra") {
      if (!need(instruction, 1)) return;
      BasicBlock* target = label(arg(instruction, 0).name, line_);
      if (instruction.guard.empty()) {
        b_.CreateBr(target);
      } else {
        BasicBlock* rest = BasicBlock::Create(c_, "next", &target_);
        b_.CreateCondBr(predicate(instruction.guard, instruction.guard_negated), target, rest);
        b_.SetInsertPoint(rest);
      }
      return;
    }
    if (op == "brx") {
      if (!need(instruction, 2)) return;
      auto table = branch_tables_.find(arg(instruction, 1).name);
      if (table == branch_tables_.end()) return refuse(line_, "no .branchtargets named " + arg(instruction, 1).name);
      Value* index = read(arg(instruction, 0), PtxType{b_.getInt32Ty(), Class::kUnsigned, 32});
      BasicBlock* otherwise = BasicBlock::Create(c_, "brx.out", &target_);
      SwitchInst* choice = b_.CreateSwitch(index, otherwise, unsigned(table->second.size()));
      for (std::size_t i = 0; i < table->second.size(); ++i)
        choice->addCase(b_.getInt32(uint32_t(i)), table->second[i]);
      IRBuilder<> out(otherwise);
      out.CreateUnreachable();
      return;
    }
    if (op == "ret") return emit_return();
    if (op == "exit") {
      if (!function_.is_kernel) return refuse(line_, "exit outside a kernel is not supported");
      return emit_return();
    }
    if (op == "trap") {
      intrinsic(Intrinsic::trap, {}, {});
      b_.CreateUnreachable();
      return;
    }
    if (op == "call") return emit_call(instruction);
    if (op == "bar" || op == "barrier") return emit_barrier(instruction);
    if (op == "membar" || op == "fence") {
      Intrinsic::ID id = has(instruction, "cta")   ? Intrinsic::nvvm_membar_cta
                         : has(instruction, "sys") ? Intrinsic::nvvm_membar_sys
                                                   : Intrinsic::nvvm_membar_gl;
      intrinsic(id, {}, {});
      return;
    }
    if (op == "shfl") return emit_shuffle(instruction);
    if (op == "vote") return emit_vote(instruction);
    if (op == "match") return emit_match(instruction);
    if (op == "redux") return emit_redux(instruction);
    if (op == "activemask") {
      FunctionCallee active =
          symbols_.module().getOrInsertFunction("__vorn_activemask", FunctionType::get(b_.getInt32Ty(), false));
      return result_of(b_.CreateCall(active));
    }
    if (op == "nanosleep") {
      if (!need(instruction, 1)) return;
      FunctionCallee sleep = symbols_.module().getOrInsertFunction(
          "__vorn_nanosleep", FunctionType::get(b_.getVoidTy(), {b_.getInt32Ty()}, false));
      b_.CreateCall(sleep, {read(arg(instruction, 0), PtxType{b_.getInt32Ty(), Class::kUnsigned, 32})});
      return;
    }
    if (op == "prefetch" || op == "prefetchu" || op == "brkpt" || op == "pmevent" || op == "discard" ||
        op == "applypriority" || op == "createpolicy")
      return;
    if (op == "cvt") {
      const PtxType to = type_of(instruction, 1);
      return result_of(emit_convert(instruction), to.is_signed());
    }

    const PtxType type = type_of(instruction);
    if (op == "mov") {
      if (!need(instruction, 2)) return;
      return result_of(read(arg(instruction, 1), type));
    }
    if (op == "cvta") {
      if (!need(instruction, 2)) return;
      Value* value = read(arg(instruction, 1), type);
      if (has(instruction, "shared")) {
        Value* window = b_.CreatePtrToInt(shared_window(), type.type);
        value = has(instruction, "to") ? b_.CreateSub(value, window) : b_.CreateAdd(value, window);
      }
      return result_of(value);
    }
    if (op == "isspacep") {
      if (!need(instruction, 2)) return;
      Value* value = read(arg(instruction, 1), PtxType{b_.getInt64Ty(), Class::kUnsigned, 64});
      Value* offset = b_.CreateSub(value, b_.CreatePtrToInt(shared_window(), b_.getInt64Ty()));
      Value* in_shared = b_.CreateICmpULT(offset, b_.getInt64(100 * 1024));
      if (has(instruction, "shared")) return result_of(in_shared);
      if (has(instruction, "global")) return result_of(b_.CreateNot(in_shared));
      return result_of(b_.getInt1(false));
    }
    if (op == "selp") {
      if (!need(instruction, 4)) return;
      Value* c = read(arg(instruction, 3), PtxType{b_.getInt1Ty(), Class::kPredicate, 1});
      return result_of(b_.CreateSelect(c, read(arg(instruction, 1), type), read(arg(instruction, 2), type)));
    }
    if (op == "slct") {
      if (!need(instruction, 4)) return;
      const PtxType chooser = type_of(instruction, 0);
      const PtxType value_type = type_of(instruction, 1);
      Value* c = read(arg(instruction, 3), chooser);
      Value* take_a = chooser.is_float() ? b_.CreateFCmpOGE(c, ConstantFP::get(chooser.type, 0.0))
                                         : b_.CreateICmpSGE(c, ConstantInt::get(chooser.type, 0));
      return result_of(
          b_.CreateSelect(take_a, read(arg(instruction, 1), value_type), read(arg(instruction, 2), value_type)));
    }
    if (op == "setp") {
      auto [t, f] = comparison(instruction, type);
      result_of(t);
      if (arg(instruction, 0).second) {
        Operand second;
        second.kind = Operand::Kind::kRegister;
        second.name = *arg(instruction, 0).second;
        write(second, f);
      }
      return;
    }
    if (op == "set") {
      const PtxType compared = type_of(instruction, 0);
      const PtxType to = type_of(instruction, 1);
      auto [t, f] = comparison(instruction, compared);
      (void)f;
      Value* one =
          to.is_float() ? static_cast<Value*>(ConstantFP::get(to.type, 1.0)) : ConstantInt::getAllOnesValue(to.type);
      return result_of(b_.CreateSelect(t, one, Constant::getNullValue(to.type)));
    }
    if (op == "testp") {
      if (!need(instruction, 2)) return;
      Value* value = read(arg(instruction, 1), type);
      Value* magnitude = intrinsic(Intrinsic::fabs, {type.type}, {value});
      Value* infinity = ConstantFP::getInfinity(type.type);
      const double smallest = type.bits == 32 ? 1.17549435e-38 : 2.2250738585072014e-308;
      Value* result = nullptr;
      if (has(instruction, "finite")) result = b_.CreateFCmpOLT(magnitude, infinity);
      else if (has(instruction, "infinite")) result = b_.CreateFCmpOEQ(magnitude, infinity);
      else if (has(instruction, "number")) result = b_.CreateFCmpORD(value, value);
      else if (has(instruction, "notanumber")) result = b_.CreateFCmpUNO(value, value);
      else if (has(instruction, "normal"))
        result = b_.CreateAnd(b_.CreateFCmpOGE(magnitude, ConstantFP::get(type.type, smallest)),
                              b_.CreateFCmpOLT(magnitude, infinity));
      else
        result = b_.CreateAnd(b_.CreateFCmpOLT(magnitude, ConstantFP::get(type.type, smallest)),
                              b_.CreateFCmpONE(magnitude, ConstantFP::get(type.type, 0.0)));
      return result_of(result);
    }
    if (type.kind == Class::kHalf2) return refuse(line_, op + " on .f16x2 is not supported");
    if (type.is_float()) return emit_float(instruction, type);
    return emit_integer(instruction, type);
  }

  void emit_float(const Instruction& instruction, const PtxType& type) {
    const std::string& op = instruction.opcode;
    const char mode = rounding(instruction);
    auto result_of = [&](Value* value) { write(arg(instruction, 0), finish_float(instruction, value)); };
    auto unary = [&](Intrinsic::ID id) {
      if (!need(instruction, 2)) return;
      result_of(intrinsic(id, {type.type}, float_inputs(instruction, type, 1)));
    };
    if (op == "add" || op == "sub" || op == "mul") {
      if (!need(instruction, 3)) return;
      auto in = float_inputs(instruction, type, 2);
      if (mode != 'n') {
        if (op == "sub") in[1] = b_.CreateFNeg(in[1]);
        return result_of(directed(op == "mul" ? "mul" : "add", mode, type, in));
      }
      return result_of(op == "add"   ? b_.CreateFAdd(in[0], in[1])
                       : op == "sub" ? b_.CreateFSub(in[0], in[1])
                                     : b_.CreateFMul(in[0], in[1]));
    }
    if (op == "fma" || op == "mad") {
      if (!need(instruction, 4)) return;
      auto in = float_inputs(instruction, type, 3);
      const bool rounded =
          has(instruction, "rn") || has(instruction, "rz") || has(instruction, "rm") || has(instruction, "rp");
      if (op == "mad" && !rounded) return result_of(b_.CreateFAdd(b_.CreateFMul(in[0], in[1]), in[2]));
      if (mode != 'n') return result_of(directed("fma", mode, type, in));
      return result_of(intrinsic(Intrinsic::fma, {type.type}, in));
    }
    if (op == "div") {
      if (!need(instruction, 3)) return;
      auto in = float_inputs(instruction, type, 2);
      if (mode != 'n' && !has(instruction, "approx") && !has(instruction, "full"))
        return result_of(directed("div", mode, type, in));
      return result_of(b_.CreateFDiv(in[0], in[1]));
    }
    if (op == "rcp") {
      if (!need(instruction, 2)) return;
      auto in = float_inputs(instruction, type, 1);
      if (mode != 'n' && !has(instruction, "approx")) return result_of(directed("rcp", mode, type, in));
      return result_of(b_.CreateFDiv(ConstantFP::get(type.type, 1.0), in[0]));
    }
    if (op == "sqrt") {
      if (!need(instruction, 2)) return;
      auto in = float_inputs(instruction, type, 1);
      if (mode != 'n' && !has(instruction, "approx")) return result_of(directed("sqrt", mode, type, in));
      return result_of(intrinsic(Intrinsic::sqrt, {type.type}, in));
    }
    if (op == "rsqrt") {
      if (!need(instruction, 2)) return;
      auto in = float_inputs(instruction, type, 1);
      return result_of(b_.CreateFDiv(ConstantFP::get(type.type, 1.0), intrinsic(Intrinsic::sqrt, {type.type}, in)));
    }
    if (op == "sin") return unary(Intrinsic::sin);
    if (op == "cos") return unary(Intrinsic::cos);
    if (op == "lg2") return unary(Intrinsic::log2);
    if (op == "ex2") return unary(Intrinsic::exp2);
    if (op == "abs") return unary(Intrinsic::fabs);
    if (op == "tanh") {
      if (!need(instruction, 2)) return;
      return result_of(support(type.bits == 32 ? "tanhf" : "tanh", type.type, float_inputs(instruction, type, 1)));
    }
    if (op == "neg") {
      if (!need(instruction, 2)) return;
      return result_of(b_.CreateFNeg(float_inputs(instruction, type, 1)[0]));
    }
    if (op == "min" || op == "max") {
      if (!need(instruction, 3)) return;
      const bool nan = has(instruction, "NaN");
      Intrinsic::ID id =
          op == "min" ? (nan ? Intrinsic::minimum : Intrinsic::minnum) : (nan ? Intrinsic::maximum : Intrinsic::maxnum);
      return result_of(intrinsic(id, {type.type}, float_inputs(instruction, type, 2)));
    }
    if (op == "copysign") {
      if (!need(instruction, 3)) return;
      auto in = float_inputs(instruction, type, 2);
      return result_of(intrinsic(Intrinsic::copysign, {type.type}, {in[1], in[0]}));
    }
    refuse(line_, "the instruction " + op + " is not supported for ." + std::string(type.bits == 64 ? "f64" : "f32"));
  }

  void emit_integer(const Instruction& instruction, const PtxType& type) {
    const std::string& op = instruction.opcode;
    auto result_of = [&](Value* value) { write(arg(instruction, 0), value, type.is_signed()); };
    auto operand = [&](std::size_t i) {
      return read(arg(instruction, i), type);
    };  // Predicates take the logic operations only (the same as on bits).
    if (type.kind == Class::kPredicate && op != "and" && op != "or" && op != "xor" && op != "not")
      return refuse(line_, op + " is not supported for .pred");
    if (op == "add" || op == "sub") {
      if (!need(instruction, 3)) return;
      if (has(instruction, "cc"))
        return result_of(add_with_carry(instruction, type, operand(1), operand(2), false, op == "sub"));
      if (has(instruction, "sat"))
        return result_of(
            intrinsic(op == "add" ? Intrinsic::sadd_sat : Intrinsic::ssub_sat, {type.type}, {operand(1), operand(2)}));
      return result_of(op == "add" ? b_.CreateAdd(operand(1), operand(2)) : b_.CreateSub(operand(1), operand(2)));
    }
    if (op == "addc" || op == "subc") {
      if (!need(instruction, 3)) return;
      return result_of(add_with_carry(instruction, type, operand(1), operand(2), true, op == "subc"));
    }
    if (op == "mul") {
      if (!need(instruction, 3)) return;
      return result_of(multiply(instruction, type, operand(1), operand(2)));
    }
    if (op == "mad" || op == "madc") {
      if (!need(instruction, 4)) return;
      Value* product = multiply(instruction, type, operand(1), operand(2));
      Value* c = has(instruction, "wide")
                     ? read(arg(instruction, 3), PtxType{b_.getIntNTy(type.bits * 2), type.kind, type.bits * 2})
                     : operand(3);
      if (op == "madc" || has(instruction, "cc")) {
        const PtxType sum_type{product->getType(), type.kind, unsigned(product->getType()->getPrimitiveSizeInBits())};
        return result_of(add_with_carry(instruction, sum_type, product, c, op == "madc", false));
      }
      return result_of(b_.CreateAdd(product, c));
    }
    if (op == "mul24" || op == "mad24") {
      need(instruction, op == "mul24" ? 3 : 4);
      auto low24 = [&](Value* v) {
        Value* shifted = b_.CreateShl(v, 8);
        return type.is_signed() ? b_.CreateAShr(shifted, 8) : b_.CreateLShr(shifted, 8);
      };
      Value* product = b_.CreateMul(wide(low24(operand(1)), type), wide(low24(operand(2)), type));
      Value* result = has(instruction, "hi") ? b_.CreateTrunc(b_.CreateLShr(product, 16), type.type)
                                             : b_.CreateTrunc(product, type.type);
      if (op == "mad24") result = b_.CreateAdd(result, operand(3));
      return result_of(result);
    }
    if (op == "div" || op == "rem") {
      if (!need(instruction, 3)) return;
      return result_of(divide(op == "rem", type, operand(1), operand(2)));
    }
    if (op == "abs") return result_of(intrinsic(Intrinsic::abs, {type.type}, {operand(1), b_.getFalse()}));
    if (op == "neg") return result_of(b_.CreateNeg(operand(1)));
    if (op == "min" || op == "max") {
      if (!need(instruction, 3)) return;
      Intrinsic::ID id = op == "min" ? (type.is_signed() ? Intrinsic::smin : Intrinsic::umin)
                                     : (type.is_signed() ? Intrinsic::smax : Intrinsic::umax);
      return result_of(intrinsic(id, {type.type}, {operand(1), operand(2)}));
    }
    if (op == "and" || op == "or" || op == "xor") {
      if (!need(instruction, 3)) return;
      Value* a = operand(1);
      Value* x = operand(2);
      return result_of(op == "and" ? b_.CreateAnd(a, x) : op == "or" ? b_.CreateOr(a, x) : b_.CreateXor(a, x));
    }
    if (op == "not") return result_of(b_.CreateNot(operand(1)));
    if (op == "cnot") {
      Value* a = operand(1);
      return result_of(b_.CreateZExt(b_.CreateICmpEQ(a, ConstantInt::get(type.type, 0)), type.type));
    }
    if (op == "shl" || op == "shr") {
      if (!need(instruction, 3)) return;
      return result_of(
          shift(op, type, operand(1), read(arg(instruction, 2), PtxType{b_.getInt32Ty(), Class::kUnsigned, 32})));
    }
    if (op == "bfe") {
      if (!need(instruction, 4)) return;
      const PtxType u32{b_.getInt32Ty(), Class::kUnsigned, 32};
      return result_of(
          bit_field_extract(type, operand(1), read(arg(instruction, 2), u32), read(arg(instruction, 3), u32)));
    }
    if (op == "bfi") {
      if (!need(instruction, 5)) return;
      const PtxType u32{b_.getInt32Ty(), Class::kUnsigned, 32};
      return result_of(bit_field_insert(type, operand(1), operand(2), read(arg(instruction, 3), u32),
                                        read(arg(instruction, 4), u32)));
    }
    if (op == "brev") return result_of(intrinsic(Intrinsic::bitreverse, {type.type}, {operand(1)}));
    if (op == "clz" || op == "popc") {
      if (!need(instruction, 2)) return;
      Value* count =
          intrinsic(op == "clz" ? Intrinsic::ctlz : Intrinsic::ctpop, {type.type},
                    op == "clz" ? std::vector<Value*>{operand(1), b_.getFalse()} : std::vector<Value*>{operand(1)});
      write(arg(instruction, 0), b_.CreateZExtOrTrunc(count, b_.getInt32Ty()));
      return;
    }
    if (op == "bfind") {
      if (!need(instruction, 2)) return;
      Value* a = operand(1);
      if (type.is_signed())
        a = b_.CreateSelect(b_.CreateICmpSLT(a, ConstantInt::get(type.type, 0)), b_.CreateNot(a), a);
      Value* leading =
          b_.CreateZExtOrTrunc(intrinsic(Intrinsic::ctlz, {type.type}, {a, b_.getFalse()}), b_.getInt32Ty());
      Value* position = b_.CreateSub(b_.getInt32(type.bits - 1), leading);
      if (has(instruction, "shiftamt")) position = leading;
      Value* none = b_.CreateICmpEQ(a, ConstantInt::get(type.type, 0));
      write(arg(instruction, 0), b_.CreateSelect(none, b_.getInt32(0xffffffffu), position));
      return;
    }
    if (op == "prmt") {
      if (!need(instruction, 4)) return;
      return result_of(permute(operand(1), operand(2), operand(3), instruction));
    }
    if (op == "lop3") {
      if (!need(instruction, 5)) return;
      if (arg(instruction, 4).kind != Operand::Kind::kInteger) return refuse(line_, "lop3 needs an immediate table");
      return result_of(logic3(operand(1), operand(2), operand(3), uint64_t(arg(instruction, 4).integer) & 0xff));
    }
    if (op == "shf") {
      if (!need(instruction, 4)) return;
      Value* low = operand(1);
      Value* high = operand(2);
      Value* amount = read(arg(instruction, 3), PtxType{b_.getInt32Ty(), Class::kUnsigned, 32});
      const bool left = has(instruction, "l");
      Value* funnel = intrinsic(left ? Intrinsic::fshl : Intrinsic::fshr, {type.type}, {high, low, amount});
      if (has(instruction, "clamp"))
        funnel = b_.CreateSelect(b_.CreateICmpUGE(amount, b_.getInt32(32)), left ? low : high, funnel);
      return result_of(funnel);
    }
    if (op == "sad") {
      if (!need(instruction, 4)) return;
      Value* a = operand(1);
      Value* x = operand(2);
      Value* greater = type.is_signed() ? b_.CreateICmpSGT(a, x) : b_.CreateICmpUGT(a, x);
      Value* difference = b_.CreateSelect(greater, b_.CreateSub(a, x), b_.CreateSub(x, a));
      return result_of(b_.CreateAdd(difference, operand(3)));
    }
    if (op == "dp4a" || op == "dp2a") {
      if (!need(instruction, 4)) return;
      const PtxType a_type = type_of(instruction, 1);
      const PtxType b_type = type_of(instruction, 0);
      Value* a = read(arg(instruction, 1), PtxType{b_.getInt32Ty(), Class::kBits, 32});
      Value* x = read(arg(instruction, 2), PtxType{b_.getInt32Ty(), Class::kBits, 32});
      Value* sum = read(arg(instruction, 3), PtxType{b_.getInt32Ty(), Class::kBits, 32});
      auto part = [&](Value* v, unsigned bits, unsigned index, bool is_signed) {
        Value* shifted = b_.CreateShl(v, 32 - bits * (index + 1));
        return is_signed ? b_.CreateAShr(shifted, 32 - bits) : b_.CreateLShr(shifted, 32 - bits);
      };
      if (op == "dp4a") {
        for (unsigned i = 0; i < 4; ++i)
          sum = b_.CreateAdd(sum, b_.CreateMul(part(a, 8, i, a_type.is_signed()), part(x, 8, i, b_type.is_signed())));
      } else {
        const unsigned first = has(instruction, "hi") ? 2 : 0;
        for (unsigned i = 0; i < 2; ++i)
          sum = b_.CreateAdd(
              sum, b_.CreateMul(part(a, 16, i, a_type.is_signed()), part(x, 8, first + i, b_type.is_signed())));
      }
      write(arg(instruction, 0), sum);
      return;
    }
    refuse(line_, "the instruction " + op + " is not supported");
  }

  struct Range {
    std::string prefix;
    long count;
    Type* type;
    int depth;
  };

  SymbolTable& symbols_;
  const Function& function_;
  llvm::Function& target_;
  LLVMContext& c_;
  IRBuilder<> b_;
  IRBuilder<> allocas_;
  BasicBlock* entry_ = nullptr;
  std::vector<std::map<std::string, Slot>> scopes_;
  std::vector<Range> range_list_;
  std::map<std::string, BasicBlock*> labels_;
  std::map<std::string, std::vector<BasicBlock*>> branch_tables_;
  Value* return_slot_ = nullptr;
  Value* window_ = nullptr;
  Value* carry_ = nullptr;
  int line_ = 0;
  Slot placeholder_;
  std::optional<TranslateError> error_;
};

}  // namespace

Result<void, TranslateError> translate_body(SymbolTable& symbols, const Function& function, llvm::Function& target) {
  BodyTranslator translator(symbols, function, target);
  translator.run();
  if (!translator.error()) return {};
  target.deleteBody();
  return fail(*translator.error());
}

}  // namespace vorn::ptx
