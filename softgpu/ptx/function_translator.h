#pragma once
// The translation of one PTX function body, and what it needs of the module:
// the module's variables and functions by name.
#include <string>

#include "common/result.h"
#include "ptx_syntax.h"
#include "ptx_translate.h"

namespace llvm {
class Function;
class GlobalVariable;
class LLVMContext;
class Module;
class Type;
}  // namespace llvm

namespace vorn::ptx {

// The address spaces of nvptx64 device IR.
constexpr unsigned kGlobalSpace = 1, kSharedSpace = 3, kConstSpace = 4;

class SymbolTable {
 public:
  virtual ~SymbolTable() = default;
  virtual llvm::Module& module() = 0;
  virtual llvm::GlobalVariable* variable(const std::string& name) = 0;
  virtual llvm::Function* function(const std::string& name) = 0;
  // The PTX declaration whose parameters a call follows.
  virtual const Function* declaration(const std::string& name) = 0;
  // A .shared variable declared inside a function body, made a module variable.
  virtual llvm::GlobalVariable* add_function_variable(const Function& owner, const Variable& variable) = 0;
};

// The LLVM type a parameter or return value of this declaration is passed as.
llvm::Type* parameter_type(llvm::LLVMContext& context, const Variable& parameter);

Result<void, TranslateError> translate_body(SymbolTable& symbols, const Function& function, llvm::Function& target);

}  // namespace vorn::ptx
