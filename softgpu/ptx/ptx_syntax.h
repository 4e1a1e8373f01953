#pragma once
// PTX text as a tree: the module's directives, variables and functions, and
// each function's declarations, labels and instructions, with the line each
// came from. Only the syntax is checked here; what an instruction means is the
// translator's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace vorn::ptx {

// A failure names the line of the PTX text it was found on.
struct SyntaxError {
  int line = 0;
  std::string message;
};

struct Operand {
  enum class Kind {
    kRegister,  // %r1, %p2, or a special register (%tid.x)
    kInteger,   // 42, -1, 0x2a
    kFloat,     // 0f3F800000, 0d3FF0000000000000 (the bits), or a decimal 1.5
    kSymbol,    // a variable, function or label name
    kAddress,   // [base+offset]: base is a register, a symbol or empty
    kVector,    // {%r1, %r2}
    kSink,      // _
  };
  Kind kind = Kind::kRegister;
  std::string name;                   // register or symbol; the base of an address
  bool negated = false;               // !%p
  int64_t integer = 0;                // kInteger; the offset of an address
  uint64_t float_bits = 0;            // kFloat, as written in hex
  int float_width = 0;                // 32 or 64 for hex floats, 0 for a decimal one
  double decimal = 0;                 // a decimal float
  std::vector<Operand> items;         // kVector
  std::optional<std::string> second;  // d|p: the predicate after '|'
};

struct Instruction {
  int line = 0;
  std::string guard;  // the predicate register, empty when unguarded
  bool guard_negated = false;
  std::string opcode;                  // "ld"
  std::vector<std::string> modifiers;  // {"global", "v2", "f32"}, without the dots
  std::vector<Operand> operands;
  // call: the return parameters, the callee, the arguments, the prototype
  std::vector<std::string> call_returns, call_arguments;
  std::string call_target, call_prototype;
};

// .reg .b32 %r<26>; or .reg .pred %p; : a range of count registers named
// prefix0..prefix(count-1), or one register when count is 0.
struct RegisterDeclaration {
  int line = 0;
  std::string type;  // "b32", "pred", "f32", ...
  std::string name;
  int count = 0;
  int vector = 0;  // .v2/.v4 registers (not supported by the translator)
};

struct Initializer {
  // One initializer element: a number, or the address of a symbol (+ offset).
  bool is_symbol = false;
  std::string symbol;
  bool is_float = false;
  uint64_t bits = 0;  // integers as two's complement, floats as their bits
  int float_width = 0;
  double decimal = 0;
};

// A variable in a state space: module scope (.global, .shared, .const) or a
// function's (.local, .param in a call sequence, .shared).
struct Variable {
  int line = 0;
  std::string space;    // "global", "shared", "const", "local", "param"
  std::string linkage;  // "visible", "extern", "weak", "common" or empty
  std::string type;     // element type: "b8", "u64", "f32", ...
  std::string name;
  int align = 0;
  int vector = 0;                    // .v2/.v4 element
  std::vector<uint64_t> dimensions;  // [N][M]; an empty [] is 0 (an extern array)
  bool unsized = false;              // name[]
  bool pointer_attribute = false;    // .ptr in a kernel parameter
  std::vector<Initializer> initializers;
};

struct Label {
  int line = 0;
  std::string name;
};

// { ... } inside a body: declarations in it are local to it (call sequences).
struct ScopeBegin {
  int line = 0;
};
struct ScopeEnd {
  int line = 0;
};

using Statement = std::variant<Instruction, RegisterDeclaration, Variable, Label, ScopeBegin, ScopeEnd>;

struct Function {
  int line = 0;
  bool is_kernel = false;  // .entry
  std::string linkage;
  std::string name;
  std::vector<Variable> returns;     // .func (.param .b32 retval) name
  std::vector<Variable> parameters;  // .param (or .reg) parameters
  bool has_body = false;             // false for a prototype ending in ';'
  bool no_return = false;
  std::vector<int> max_threads;       // .maxntid x[, y[, z]]
  std::vector<int> required_threads;  // .reqntid
  std::vector<Statement> body;
};

struct Module {
  std::string version;
  std::string target;
  int address_size = 64;
  std::vector<Variable> variables;
  std::vector<Function> functions;
};

// Parses PTX text; an error names the line and what was found there.
Result<Module, SyntaxError> parse(std::string_view text);

}  // namespace vorn::ptx
