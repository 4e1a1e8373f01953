/*
 * Turns a parsed PTX module into an LLVM module for nvptx64. translate() builds a one-use
 * translator whose run() creates the module's variables, gives them initial values, declares the
 * functions, fills in the bodies, annotates the kernels and verifies the result. The order matters
 * because later steps look up by name what earlier ones put in the translator's maps. Bodies are
 * left to translate_body, which receives the translator as its symbol table and can have it create
 * a function's .shared variable in the module. A failed step ends the run with a PTX line and a
 * message.
 */
#include "ptx_translate.h"

#include <map>

#include "function_translator.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/Support/raw_ostream.h"
#include "ptx_types.h"

namespace vorn::ptx {

using namespace llvm;

namespace {

constexpr const char* kTriple = "nvptx64-nvidia-cuda";
// There is no pointer entry, so LLVM's default of 64-bit pointers holds, which agrees with run()
// refusing other address sizes.
constexpr const char* kDataLayout = "e-i64:64-i128:128-v16:16-v32:32-n16:32:64";

// An unknown word gives 0, the generic space, not an error. add_variable refuses other spaces
// beforehand, so no variable it makes lands there.
unsigned address_space(const std::string& space) {
  if (space == "global") return kGlobalSpace;
  if (space == "shared") return kSharedSpace;
  if (space == "const") return kConstSpace;
  return 0;
}

// The defined flag matters for weak alone: with a definition the symbol may be merged with others
// of its name at link time, without one it may stay unresolved. Empty linkage becomes internal,
// which declare() changes for prototypes.
GlobalValue::LinkageTypes linkage_of(const std::string& linkage, bool defined) {
  if (linkage == "visible" || linkage == "extern") return GlobalValue::ExternalLinkage;
  if (linkage == "weak") return defined ? GlobalValue::WeakODRLinkage : GlobalValue::ExternalWeakLinkage;
  if (linkage == "common") return GlobalValue::CommonLinkage;
  return GlobalValue::InternalLinkage;
}

// The functions of the C library and the device runtime that PTX declares
// with .b64 parameters where the callee takes pointers.
bool takes_pointers(const std::string& name) {
  // Names must match exactly, and declare() asks this for extern functions alone, so a module's
  // own function called free keeps its .b64 signature.
  return name == "vprintf" || name == "__assertfail" || name == "malloc" || name == "free" || name == "memcpy" ||
         name == "memset";
}

}  // namespace

// Dimensions and vector width are multiplied into one flat array: .f32 with [4][3] gives [12 x
// float], and .v4 .f32 gives [4 x float]. An empty [] counts as 0 and makes the length 0. Null
// means the type word is unknown.
Type* parameter_type(LLVMContext& c, const Variable& parameter) {
  auto type = ptx_type(c, parameter.type);
  if (!type) return nullptr;
  uint64_t count = 1;
  for (uint64_t dimension : parameter.dimensions) count *= dimension;
  if (parameter.vector) count *= uint64_t(parameter.vector);
  if (!parameter.dimensions.empty() || parameter.vector) return ArrayType::get(type->type, count);
  if (type->kind == PtxType::Class::kPredicate) return Type::getInt1Ty(c);
  return type->type;
}

// Serves one run(), since the finished module is moved out of module_. The maps hold plain
// pointers to objects that module owns. The PTX tree is borrowed: it must outlive the translator
// and keep its function list unchanged, because declarations_ and kernels_ point into it.
class ModuleTranslator final : public SymbolTable {
 public:
  ModuleTranslator(const Module& ptx, LLVMContext& context)
      : ptx_(ptx), context_(context), module_(std::make_unique<llvm::Module>("ptx", context)) {
    module_->setTargetTriple(kTriple);
    module_->setDataLayout(kDataLayout);
  }

  Result<std::unique_ptr<llvm::Module>, TranslateError> run() {
    if (ptx_.address_size != 64) return fail(TranslateError{1, "only .address_size 64 is supported"});
    // Variables are all created before the first initializer is built, so one variable's
    // initializer can take the address of another declared further down.
    for (const Variable& variable : ptx_.variables)
      if (auto made = add_variable(variable); !made) return fail(std::move(made.error()));
    for (const Variable& variable : ptx_.variables)
      if (auto set = set_initializer(variable); !set) return fail(std::move(set.error()));
    // Declaring the functions before translating a body lets a body call a function that the text
    // defines later.
    for (const Function& function : ptx_.functions)
      if (auto declared = declare(function); !declared) return fail(std::move(declared.error()));
    for (const Function& function : ptx_.functions) {
      if (!function.has_body) continue;
      llvm::Function* llvm_function = functions_.at(function.name);
      // Repeated declarations share one llvm::Function, so a body already present here means an
      // earlier entry of the same name supplied it.
      if (!llvm_function->isDeclaration())
        return fail(TranslateError{function.line, "the function " + function.name + " is defined twice"});
      if (auto body = translate_body(*this, function, *llvm_function); !body) return fail(std::move(body.error()));
    }
    annotate_kernels();
    std::string problems;
    raw_string_ostream stream(problems);
    if (verifyModule(*module_, &stream)) {
      stream.flush();
      return fail(TranslateError{0, "the translation is not valid IR: " + problems});
    }
    return std::move(module_);
  }

  // SymbolTable
  llvm::Module& module() override { return *module_; }
  GlobalVariable* variable(const std::string& name) override {
    // A find, because operator[] would insert a null entry for an unknown name and later count()
    // checks would take it as known.
    auto found = variables_.find(name);
    return found == variables_.end() ? nullptr : found->second;
  }
  llvm::Function* function(const std::string& name) override {
    auto found = functions_.find(name);
    return found == functions_.end() ? nullptr : found->second;
  }
  const Function* declaration(const std::string& name) override {
    auto found = declarations_.find(name);
    return found == declarations_.end() ? nullptr : found->second;
  }
  GlobalVariable* add_function_variable(const Function& owner, const Variable& variable) override {
    // A function's .shared variable lives in the module, as the device compiler puts it.
    const std::string name = owner.name + "." + variable.name;
    // Asking twice gives the same variable. The true lets the lookup see internal symbols, which
    // these are once their linkage is cleared below; without it a second variable would be made.
    if (GlobalVariable* existing = module_->getGlobalVariable(name, true)) return existing;
    Variable renamed = variable;
    // The owner's name keeps equal names in different functions apart: buf in kernels a and b
    // becomes a.buf and b.buf. The qualified name is also the key in variables_.
    renamed.name = name;
    renamed.linkage.clear();
    if (!add_variable(renamed)) return nullptr;
    (void)set_initializer(renamed);
    return variables_.at(name);
  }

 private:
  Result<void, TranslateError> add_variable(const Variable& variable) {
    if (variable.space != "global" && variable.space != "shared" && variable.space != "const")
      return fail(TranslateError{variable.line, "a ." + variable.space + " variable at module scope"});
    auto element = ptx_type(context_, variable.type);
    // A predicate is a register type without a memory layout, so it is refused together with
    // unknown type words.
    if (!element || element->kind == PtxType::Class::kPredicate)
      return fail(TranslateError{variable.line, "the variable " + variable.name + " has no storable type"});
    uint64_t count = 1;
    for (uint64_t dimension : variable.dimensions) count *= dimension;
    if (variable.vector) count *= uint64_t(variable.vector);
    Type* type = variable.dimensions.empty() && !variable.vector ? element->type : ArrayType::get(element->type, count);
    const bool defined = variable.linkage != "extern";
    // __constant__ memory is written by the host (cuMemcpyHtoD): never read-only here.
    auto* global =
        new GlobalVariable(*module_, type, false, linkage_of(variable.linkage, defined), nullptr, variable.name,
                           nullptr, GlobalValue::NotThreadLocal, address_space(variable.space));
    // An align of 0 means the text gave none. Align accepts powers of two only, so 0 must not
    // reach it.
    if (variable.align) global->setAlignment(Align(variable.align));
    // Keeps the optimizer from folding loads to the initial value, since the host may have written
    // the memory before a kernel runs. Shared memory has no such host-side writer.
    if (variable.space != "shared") global->setExternallyInitialized(true);
    variables_[variable.name] = global;
    return {};
  }

  Constant* element_constant(Type* type, const Initializer& item) {
    if (item.is_symbol) {
      Constant* target =
          variables_.count(item.symbol)
              ? static_cast<Constant*>(variables_.at(item.symbol))
              : static_cast<Constant*>(functions_.count(item.symbol) ? functions_.at(item.symbol) : nullptr);
      // An address fits a 64-bit integer element and nothing else. The item's bits then serve as
      // the byte offset: tab+8 becomes the address of tab as an integer, plus 8.
      if (!target || !type->isIntegerTy(64)) return nullptr;
      Constant* address = ConstantExpr::getPtrToInt(target, type);
      return item.bits ? ConstantExpr::getAdd(address, ConstantInt::get(type, item.bits)) : address;
    }
    if (type->isFloatingPointTy()) {
      // Hex floats are decoded at the width they were written in, then converted to the element's
      // type. So 0f3F800000 gives 1.0 in an f64 variable too, where copying the bits would give
      // another number.
      if (item.float_width == 32)
        return ConstantFP::get(type, APFloat(APFloat::IEEEsingle(), APInt(32, item.bits)).convertToFloat());
      if (item.float_width == 64)
        return ConstantFP::get(type, APFloat(APFloat::IEEEdouble(), APInt(64, item.bits)).convertToDouble());
      if (item.is_float) return ConstantFP::get(type, item.decimal);
      // A plain integer for a float element is converted by value: -1 is stored as all ones, read
      // back as signed, and becomes -1.0.
      return ConstantFP::get(type, double(int64_t(item.bits)));
    }
    // A decimal float for an integer element is cut toward zero, so 1.5 gives 1. A hex float falls
    // through to the next return and keeps its bit pattern.
    if (item.is_float && !item.float_width) return ConstantInt::get(type, uint64_t(int64_t(item.decimal)));
    return ConstantInt::get(type, item.bits);
  }

  Result<void, TranslateError> set_initializer(const Variable& variable) {
    GlobalVariable* global = variables_.at(variable.name);
    // An extern variable must stay without an initializer, as having one would turn it into a
    // definition.
    if (variable.linkage == "extern") return {};
    Type* type = global->getValueType();
    if (variable.initializers.empty()) {
      // .shared variables hold no value before the block runs; the others start at zero.
      global->setInitializer(variable.space == "shared" ? UndefValue::get(type) : Constant::getNullValue(type));
      return {};
    }
    // Arrays are flat, so the items fill them in order and the rest becomes zero: two items for
    // [4] give the values, then 0, 0.
    if (auto* array = dyn_cast<ArrayType>(type)) {
      Type* element = array->getElementType();
      std::vector<Constant*> items;
      for (const Initializer& item : variable.initializers) {
        Constant* value = element_constant(element, item);
        if (!value)
          return fail(TranslateError{variable.line, "an initializer of " + variable.name + " is not supported"});
        items.push_back(value);
      }
      if (items.size() > array->getNumElements())
        return fail(TranslateError{variable.line, "too many initializers for " + variable.name});
      while (items.size() < array->getNumElements()) items.push_back(Constant::getNullValue(element));
      global->setInitializer(ConstantArray::get(array, items));
      return {};
    }
    if (variable.initializers.size() != 1)
      return fail(TranslateError{variable.line, "a scalar " + variable.name + " with several initializers"});
    Constant* value = element_constant(type, variable.initializers[0]);
    if (!value) return fail(TranslateError{variable.line, "the initializer of " + variable.name + " is not supported"});
    global->setInitializer(value);
    return {};
  }

  Result<void, TranslateError> declare(const Function& function) {
    // A repeated name keeps the first llvm::Function. If this one has a body, declaration() hands
    // it out from now on, so callers see the defining version.
    if (functions_.count(function.name)) {
      if (function.has_body) declarations_[function.name] = &function;
      return {};
    }
    std::vector<Type*> parameters;
    const bool pointers = function.linkage == "extern" && takes_pointers(function.name);
    for (const Variable& parameter : function.parameters) {
      Type* type = parameter_type(context_, parameter);
      if (!type) return fail(TranslateError{parameter.line, "the parameter " + parameter.name + " has no type"});
      if (pointers && type->isIntegerTy(64)) type = Type::getInt8PtrTy(context_);
      // A kernel's aggregate parameter comes as the driver's copy, by value.
      if (function.is_kernel && type->isArrayTy()) type = type->getPointerTo();
      parameters.push_back(type);
    }
    Type* result = Type::getVoidTy(context_);
    if (function.returns.size() == 1) {
      result = parameter_type(context_, function.returns[0]);
      if (pointers && result && result->isIntegerTy(64)) result = Type::getInt8PtrTy(context_);
    } else if (function.returns.size() > 1) {
      // Several results travel as one struct whose fields follow the order of the PTX return list.
      std::vector<Type*> fields;
      for (const Variable& value : function.returns) fields.push_back(parameter_type(context_, value));
      result = StructType::get(context_, fields);
    }
    if (!result) return fail(TranslateError{function.line, "the result of " + function.name + " has no type"});
    auto* type = FunctionType::get(result, parameters, false);
    auto* llvm_function =
        llvm::Function::Create(type, linkage_of(function.linkage, function.has_body), function.name, *module_);
    // LLVM does not accept an internal function without a body, so a prototype with no linkage
    // word is made external.
    if (function.linkage.empty() && !function.has_body) llvm_function->setLinkage(GlobalValue::ExternalLinkage);
    for (unsigned i = 0; i < parameters.size(); ++i) {
      // A kernel's array parameter is now a pointer, and byval tells LLVM the pointee's size. For
      // .align 8 .b8 s[24] that is a byval [24 x i8] aligned to 8; a missing alignment becomes 1.
      if (function.is_kernel && parameters[i]->isPointerTy() && function.parameters[i].dimensions.size()) {
        Type* pointee = parameter_type(context_, function.parameters[i]);
        llvm_function->addParamAttr(i, Attribute::getWithByValType(context_, pointee));
        llvm_function->addParamAttr(
            i, Attribute::getWithAlignment(context_, Align(std::max(1, function.parameters[i].align))));
      }
    }
    if (function.no_return) llvm_function->addFnAttr(Attribute::NoReturn);
    functions_[function.name] = llvm_function;
    declarations_[function.name] = &function;
    if (function.is_kernel) kernels_.push_back(&function);
    return {};
  }

  // Writes one {function, key, i32} triple per fact, the form in which the NVPTX tools recognise
  // kernels. For .reqntid 8, 4 that is kernel=1, reqntidx=8 and reqntidy=4; axes the text leaves
  // out get no entry.
  void annotate_kernels() {
    NamedMDNode* annotations = module_->getOrInsertNamedMetadata("nvvm.annotations");
    auto* i32 = Type::getInt32Ty(context_);
    for (const Function* kernel : kernels_) {
      llvm::Function* function = functions_.at(kernel->name);
      auto add = [&](const char* key, int value) {
        Metadata* operands[] = {ValueAsMetadata::get(function), MDString::get(context_, key),
                                ValueAsMetadata::get(ConstantInt::get(i32, value))};
        annotations->addOperand(MDNode::get(context_, operands));
      };
      add("kernel", 1);
      const char* axes[] = {"maxntidx", "maxntidy", "maxntidz"};
      for (std::size_t i = 0; i < kernel->max_threads.size() && i < 3; ++i) add(axes[i], kernel->max_threads[i]);
      const char* required[] = {"reqntidx", "reqntidy", "reqntidz"};
      for (std::size_t i = 0; i < kernel->required_threads.size() && i < 3; ++i)
        add(required[i], kernel->required_threads[i]);
    }
  }

  const Module& ptx_;
  LLVMContext& context_;
  std::unique_ptr<llvm::Module> module_;
  std::map<std::string, GlobalVariable*> variables_;
  std::map<std::string, llvm::Function*> functions_;
  std::map<std::string, const Function*> declarations_;
  std::vector<const Function*> kernels_;
};

// The returned module is tied to the context, which must outlive it. The PTX tree is no longer
// needed after the call.
Result<std::unique_ptr<llvm::Module>, TranslateError> translate(const Module& ptx, LLVMContext& context) {
  return ModuleTranslator(ptx, context).run();
}

}  // namespace vorn::ptx
