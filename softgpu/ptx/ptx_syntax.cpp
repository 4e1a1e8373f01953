/*
 * Turns PTX text into a Module: tokenize splits the text into words, strings and punctuation, and
 * a recursive-descent Parser walks those tokens once, left to right. Module-scope directives are
 * read first by keyword, and a function body becomes a flat list of statements in source order.
 * Opcodes, register names and symbols are checked for form, not for meaning, so an unknown
 * instruction still parses. The first error ends the work and travels up through the Result values
 * with the line it belongs to.
 */
#include "ptx_syntax.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorn::ptx {

namespace {

// Owns its text, so the parsed module does not depend on the input view staying alive. The line
// serves error messages and also ends the directives that have no semicolon.
struct Token {
  enum class Kind { kWord, kString, kPunct, kEnd };
  Kind kind = Kind::kEnd;
  std::string text;  // a word or string's text, or the punctuation character
  int line = 0;
};

// Because '%', '$' and '.' count as word characters, "%tid.x", "ld.global.u32" and "1.5" each
// arrive as one word. A minus sign does not, so the parser has to join signs to numbers itself.
// The cast is needed because std::isalnum is undefined for negative char values.
bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '%' || c == '.';
}

// The text as tokens; comments are dropped. Fails on a character PTX has no use for.
Result<std::vector<Token>, SyntaxError> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  int line = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      // Errors in a comment or string report the line where it opened, since the scan may have run
      // far past it by the time the end is missed.
      const int start = line;
      i += 2;
      // Looks at two characters at a time and keeps counting newlines, so tokens after a long
      // comment still carry the right line.
      while (i + 1 < text.size() && !(text[i] == '*' && text[i + 1] == '/')) {
        if (text[i] == '\n') ++line;
        ++i;
      }
      if (i + 1 >= text.size()) return fail(SyntaxError{start, "unterminated comment"});
      i += 2;
    } else if (c == '"') {
      const int start = line;
      std::string value;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\n') return fail(SyntaxError{start, "unterminated string"});
        // A backslash is dropped and the next character is taken as it stands. This keeps an
        // escaped quote from ending the string, and means that \n yields the letter n, not a
        // newline.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      if (i >= text.size()) return fail(SyntaxError{start, "unterminated string"});
      ++i;
      // Strings get a kind of their own, so quoted punctuation such as ";" or "}" cannot be
      // mistaken for syntax when the parser skips ahead.
      tokens.push_back({Token::Kind::kString, std::move(value), start});
    } else if (is_word_char(c)) {
      std::size_t end = i;
      while (end < text.size() && is_word_char(text[end])) ++end;
      tokens.push_back({Token::Kind::kWord, std::string(text.substr(i, end - i)), line});
      i = end;
    } else if (std::strchr(",;:[]{}()+-!@<>=|", c) && c != '\0') {
      tokens.push_back({Token::Kind::kPunct, std::string(1, c), line});
      ++i;
    } else {
      const unsigned code = static_cast<unsigned char>(c);
      char shown[16];
      std::snprintf(shown, sizeof shown, code >= 32 && code < 127 ? "'%c'" : "byte 0x%02x", code);
      return fail(SyntaxError{line, std::string("unexpected ") + shown});
    }
  }
  // The closing token is what the parser's lookahead rests on: the list is never empty, and its
  // last element marks the end and carries the last line for messages.
  tokens.push_back({Token::Kind::kEnd, "", line});
  return tokens;
}

// Keeps empty parts: "ld.param.u64" gives ld, param, u64, while "add..u32" gives add, an empty
// string and u32. parse_instruction uses the empty parts to refuse malformed opcodes. For the last
// part dot is npos, and substr cuts the oversized length at the end of the word.
std::vector<std::string> split_dots(const std::string& word) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = word.find('.', start);
    parts.push_back(word.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool is_state_space(const std::string& word) {
  return word == ".global" || word == ".shared" || word == ".const" || word == ".local" || word == ".param" ||
         word == ".tex";
}
bool is_linkage(const std::string& word) {
  return word == ".visible" || word == ".extern" || word == ".weak" || word == ".common";
}
// Compares the whole word with its leading dot. Callers strip that dot before storing the type, so
// ".f32" is kept as "f32".
bool is_type(const std::string& word) {
  static const char* kTypes[] = {".b8",    ".b16", ".b32", ".b64",  ".b128",   ".u8",   ".u16",
                                 ".u32",   ".u64", ".s8",  ".s16",  ".s32",    ".s64",  ".f16",
                                 ".f16x2", ".f32", ".f64", ".bf16", ".bf16x2", ".pred", ".tf32"};
  for (const char* type : kTypes)
    if (word == type) return true;
  return false;
}

// Integer literals: decimal, 0x hex, 0b binary, leading-0 octal, an optional U suffix.
std::optional<uint64_t> integer_literal(std::string word) {
  if (!word.empty() && (word.back() == 'U' || word.back() == 'u')) word.pop_back();
  if (word.empty()) return std::nullopt;
  // The size tests leave a lone "0" as decimal. A bare "0x" falls through to octal, where 'x' is
  // no digit, so it is refused.
  int base = 10;
  std::size_t start = 0;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    start = 2;
  } else if (word.size() > 2 && word[0] == '0' && (word[1] == 'b' || word[1] == 'B')) {
    base = 2;
    start = 2;
  } else if (word.size() > 1 && word[0] == '0') {
    base = 8;
    start = 1;
  }
  uint64_t value = 0;
  for (std::size_t i = start; i < word.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
    // A character that is no hex digit becomes 99, which is above each base, so the one comparison
    // below refuses bad characters and digits too large for the base, such as the 8 in "08".
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
    if (digit >= base) return std::nullopt;
    // Tests for overflow before it happens. With base 10 and value 1844674407370955161, digit 5
    // passes and gives UINT64_MAX, while digit 6 lowers the limit to 1844674407370955160 and the
    // literal is refused.
    if (value > (UINT64_MAX - uint64_t(digit)) / uint64_t(base)) return std::nullopt;
    value = value * uint64_t(base) + uint64_t(digit);
  }
  return value;
}

// Holds the token list and a position that only moves forward. A parse method starts at the first
// token of its construct and, on success, leaves the position just after the last one. After a
// failure the position is not restored, so an instance serves for one run of module().
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<Module, SyntaxError> module() {
    Module module;
    // Remembers a linkage word until the directive it precedes. The linkage branch uses continue
    // to skip the clear at the end of the loop; the other branches reach it, so a linkage never
    // leaks into a later declaration.
    std::string linkage;
    while (!at_end()) {
      const Token& token = peek();
      if (token.kind != Token::Kind::kWord) return error("unexpected '" + token.text + "' at module scope");
      const std::string word = token.text;
      if (word == ".version") {
        next();
        module.version = next().text;
      } else if (word == ".target") {
        next();
        module.target = next().text;
        // Only the first target is kept; further names after commas are consumed in pairs of comma
        // and word.
        while (peek_punct(",")) {
          next();
          next();
        }
      } else if (word == ".address_size") {
        next();
        const Token& size = next();
        auto value = integer_literal(size.text);
        if (!value || (*value != 32 && *value != 64)) return error_at(size, "address size must be 32 or 64");
        module.address_size = int(*value);
      } else if (word == ".file" || word == ".loc") {
        skip_line();
      } else if (word == ".section") {
        // Steps over the directive and the section's name, so that skip_braces starts at the
        // opening brace.
        next();
        next();
        if (auto skipped = skip_braces(); !skipped) return fail(std::move(skipped.error()));
      } else if (word == ".pragma") {
        if (auto skipped = skip_to_semicolon(); !skipped) return fail(std::move(skipped.error()));
      } else if (is_linkage(word)) {
        linkage = word.substr(1);
        next();
        continue;
      } else if (word == ".entry" || word == ".func") {
        auto function = parse_function(linkage);
        if (!function) return fail(std::move(function.error()));
        module.functions.push_back(std::move(*function));
      } else if (word == ".global" || word == ".shared" || word == ".const") {
        auto variable = parse_variable(linkage);
        if (!variable) return fail(std::move(variable.error()));
        // The semicolon is taken here and not in parse_variable, because the same method also
        // reads parameters, which end with a comma or a parenthesis.
        if (auto end = expect(";"); !end) return fail(std::move(end.error()));
        module.variables.push_back(std::move(*variable));
      } else {
        return error("unexpected '" + word + "' at module scope");
      }
      linkage.clear();
    }
    return module;
  }

 private:
  // Clamps to the last token, so looking ahead near the end yields the end token instead of
  // reading out of range.
  const Token& peek(std::size_t ahead = 0) const { return tokens_[std::min(position_ + ahead, tokens_.size() - 1)]; }
  // Stays on the end token once it gets there. A loop that calls this must therefore test at_end()
  // or reach a check that fails on the end token, or it would spin forever. The returned reference
  // stays valid, as the token list is not changed while parsing.
  const Token& next() {
    const Token& token = peek();
    if (position_ < tokens_.size() - 1) ++position_;
    return token;
  }
  bool at_end() const { return peek().kind == Token::Kind::kEnd; }
  bool peek_punct(const char* p, std::size_t ahead = 0) const {
    return peek(ahead).kind == Token::Kind::kPunct && peek(ahead).text == p;
  }
  // Reports at the token not yet consumed. Where the offending token has already been taken,
  // callers use error_at with that token, often tokens_[position_ - 1].
  Failure<SyntaxError> error(std::string message) const { return error_at(peek(), std::move(message)); }
  static Failure<SyntaxError> error_at(const Token& token, std::string message) {
    return fail(SyntaxError{token.line, std::move(message)});
  }
  // Consumes the punctuation only when it matches; on failure the position stays put and the
  // message names what was found.
  Result<void, SyntaxError> expect(const char* p) {
    if (!peek_punct(p)) {
      const Token& found = peek();
      return error(std::string("expected '") + p + "' but found " +
                   (found.kind == Token::Kind::kEnd ? "the end of the text" : "'" + found.text + "'"));
    }
    next();
    return {};
  }
  Result<std::string, SyntaxError> expect_word(const char* what) {
    if (peek().kind != Token::Kind::kWord) return error(std::string("expected ") + what);
    return next().text;
  }
  // These directives have no semicolon, so they end where the line number changes. The line is
  // copied first because next() moves the token that peek() refers to.
  void skip_line() {
    const int line = peek().line;
    while (!at_end() && peek().line == line) next();
  }
  // Also consumes the semicolon, and fails through expect if the text ends first.
  Result<void, SyntaxError> skip_to_semicolon() {
    while (!at_end() && !peek_punct(";")) next();
    return expect(";");
  }
  Result<void, SyntaxError> skip_braces() {
    if (auto open = expect("{"); !open) return open;
    int depth = 1;
    // The depth is updated before the brace is consumed, so the loop leaves with the matching
    // closing brace already taken. For "{ { } }" the depth goes 2, 1, 0 after the opening 1.
    while (depth > 0) {
      if (at_end()) return error("unterminated block");
      if (peek_punct("{")) ++depth;
      if (peek_punct("}")) --depth;
      next();
    }
    return {};
  }

  Result<int64_t, SyntaxError> signed_integer() {
    bool negative = false;
    if (peek_punct("-")) {
      negative = true;
      next();
    }
    const Token& token = next();
    auto value = integer_literal(token.text);
    if (token.kind != Token::Kind::kWord || !value)
      return error_at(token, "expected an integer, found '" + token.text + "'");
    // Negates in unsigned arithmetic, which wraps by definition, so -9223372036854775808 works
    // without signed overflow. Without a minus, a literal above INT64_MAX keeps its bit pattern:
    // 0xFFFFFFFFFFFFFFFF comes back as -1.
    return negative ? int64_t(0 - *value) : int64_t(*value);
  }

  // [.align N] [.ptr [.space] [.align N]] [.vN] .type name[dims] [= init]; the state space first.
  Result<Variable, SyntaxError> parse_variable(const std::string& linkage) {
    Variable variable;
    variable.line = peek().line;
    variable.linkage = linkage;
    // Qualifiers start with a dot and a name does not, so the first word without one ends the
    // loop. In ".param .u64 .ptr .global .align 4 p", the space becomes param and the type u64;
    // .global and the 4 describe the pointee and are read but not stored.
    while (peek().kind == Token::Kind::kWord && peek().text[0] == '.') {
      const std::string word = next().text;
      // Only the first state space is the variable's own, so this test must come before the later
      // branch that accepts and ignores a second one.
      if (is_state_space(word) && variable.space.empty()) {
        variable.space = word.substr(1);
      } else if (word == ".align") {
        auto align = signed_integer();
        if (!align) return fail(std::move(align.error()));
        if (variable.pointer_attribute) continue;  // the pointee's alignment
        variable.align = int(*align);
      } else if (word == ".ptr") {
        variable.pointer_attribute = true;
      } else if (is_state_space(word)) {
        // the pointee's space after .ptr
      } else if (word == ".v2" || word == ".v4" || word == ".v8") {
        // The digit after ".v" is the element count, so ".v4" stores 4.
        variable.vector = word[2] - '0';
      } else if (is_type(word)) {
        variable.type = word.substr(1);
      } else if (word == ".attribute") {
        if (auto open = expect("("); !open) return fail(std::move(open.error()));
        while (!at_end() && !peek_punct(")")) next();
        if (auto close = expect(")"); !close) return fail(std::move(close.error()));
      } else {
        return error_at(tokens_[position_ - 1], "unexpected '" + word + "' in a declaration");
      }
    }
    if (variable.type.empty()) return error("a declaration without a type");
    auto name = expect_word("a name");
    if (!name) return fail(std::move(name.error()));
    variable.name = *name;
    // Dimensions are kept in source order: "[4][8]" gives 4 and 8. An empty "[]" is stored as 0
    // with unsized set, which tells it apart from a written 0.
    while (peek_punct("[")) {
      next();
      if (peek_punct("]")) {
        variable.unsized = true;
        variable.dimensions.push_back(0);
      } else {
        auto size = signed_integer();
        if (!size) return fail(std::move(size.error()));
        if (*size < 0) return error("a negative array size");
        variable.dimensions.push_back(uint64_t(*size));
      }
      if (auto close = expect("]"); !close) return fail(std::move(close.error()));
    }
    if (peek_punct("=")) {
      next();
      if (auto init = parse_initializer(variable.initializers); !init) return fail(std::move(init.error()));
    }
    return variable;
  }

  // Appends to out, so nested braces are flattened in source order: "{{1, 2}, {3, 4}}" adds 1, 2,
  // 3, 4. The caller has to use the dimensions to place the values. A comma before the closing
  // brace is accepted.
  Result<void, SyntaxError> parse_initializer(std::vector<Initializer>& out) {
    if (peek_punct("{")) {
      next();
      while (!peek_punct("}")) {
        if (auto item = parse_initializer(out); !item) return item;
        if (peek_punct(",")) next();
        else break;
      }
      return expect("}");
    }
    Initializer item;
    bool negative = false;
    if (peek_punct("-")) {
      negative = true;
      next();
    }
    const Token& token = next();
    if (token.kind != Token::Kind::kWord) return error_at(token, "unexpected '" + token.text + "' in an initializer");
    std::string word = token.text;
    // "generic(sym)" is reduced to its symbol; the wrapper itself is not recorded in the item.
    if (word == "generic" && peek_punct("(")) {
      next();
      auto name = expect_word("a symbol");
      if (!name) return fail(std::move(name.error()));
      word = *name;
      if (auto close = expect(")"); !close) return close;
    }
    if (std::isdigit(static_cast<unsigned char>(word[0]))) {
      // Ten characters are the two of the prefix plus eight hex digits, the raw bits of a 32-bit
      // float: 0f3F800000 is 1.0. The 64-bit form has sixteen digits, hence 18. Both must be
      // tested before integer_literal, which would read the leading 0 as octal and refuse the
      // word.
      if (word.size() == 10 && (word[1] == 'f' || word[1] == 'F')) {
        item.is_float = true;
        item.float_width = 32;
        item.bits = integer_literal("0x" + word.substr(2)).value_or(0);
      } else if (word.size() == 18 && (word[1] == 'd' || word[1] == 'D')) {
        item.is_float = true;
        item.float_width = 64;
        item.bits = integer_literal("0x" + word.substr(2)).value_or(0);
      } else if (auto value = integer_literal(word)) {
        item.bits = negative ? 0 - *value : *value;
      } else {
        char* end = nullptr;
        // Reached by words such as "1.5". strtod stops at the first character it cannot use, so
        // comparing the end pointer refuses trailing junk. The text states no width, so
        // float_width is not set.
        item.decimal = std::strtod(word.c_str(), &end);
        if (end != word.c_str() + word.size()) return error_at(token, "not a number: '" + word + "'");
        if (negative) item.decimal = -item.decimal;
        item.is_float = true;
      }
    } else {
      item.is_symbol = true;
      item.symbol = word;
      // For a symbol, bits holds the byte offset added to its address, so "table+8" stores the
      // name table and 8.
      if (peek_punct("+")) {
        next();
        auto offset = signed_integer();
        if (!offset) return fail(std::move(offset.error()));
        item.bits = uint64_t(*offset);
      }
    }
    out.push_back(std::move(item));
    return {};
  }

  // Used for both return values and parameters. "()" gives an empty list.
  Result<std::vector<Variable>, SyntaxError> parse_parameter_list() {
    std::vector<Variable> parameters;
    if (auto open = expect("("); !open) return fail(std::move(open.error()));
    while (!peek_punct(")")) {
      if (peek().kind != Token::Kind::kWord) return error("expected a parameter");
      Variable parameter;
      // Handled apart because parse_variable does not know .reg and would refuse it as an
      // unexpected word.
      if (peek().text == ".reg") {
        // .reg .b32 name: a register parameter of an older .func
        parameter.line = next().line;
        parameter.space = "reg";
        auto type = expect_word("a type");
        if (!type) return fail(std::move(type.error()));
        if (!is_type(*type)) return error_at(tokens_[position_ - 1], "unknown type '" + *type + "'");
        parameter.type = type->substr(1);
        auto name = expect_word("a name");
        if (!name) return fail(std::move(name.error()));
        parameter.name = *name;
      } else {
        auto parsed = parse_variable("");
        if (!parsed) return fail(std::move(parsed.error()));
        parameter = std::move(*parsed);
      }
      parameters.push_back(std::move(parameter));
      if (peek_punct(",")) next();
      else break;
    }
    if (auto close = expect(")"); !close) return fail(std::move(close.error()));
    return parameters;
  }

  // Reads one or more integers. The comma is skipped at the top of each later round, so "32, 1, 1"
  // gives three values and a missing first value is an error.
  Result<std::vector<int>, SyntaxError> dimension_list() {
    std::vector<int> values;
    do {
      if (!values.empty()) next();
      auto value = signed_integer();
      if (!value) return fail(std::move(value.error()));
      values.push_back(int(*value));
    } while (peek_punct(","));
    return values;
  }

  Result<Function, SyntaxError> parse_function(const std::string& linkage) {
    Function function;
    function.line = peek().line;
    function.linkage = linkage;
    function.is_kernel = next().text == ".entry";
    // Return values stand in parentheses before the name, and only a .func may have them. For an
    // .entry, a parenthesis here fails as a missing function name.
    if (!function.is_kernel && peek_punct("(")) {
      auto returns = parse_parameter_list();
      if (!returns) return fail(std::move(returns.error()));
      function.returns = std::move(*returns);
    }
    auto name = expect_word("a function name");
    if (!name) return fail(std::move(name.error()));
    function.name = *name;
    // The parameter list may be left out altogether, which leaves parameters as it was
    // initialised.
    if (peek_punct("(")) {
      auto parameters = parse_parameter_list();
      if (!parameters) return fail(std::move(parameters.error()));
      function.parameters = std::move(*parameters);
    }
    while (peek().kind == Token::Kind::kWord) {
      const std::string word = next().text;
      if (word == ".noreturn") {
        function.no_return = true;
      } else if (word == ".maxntid" || word == ".reqntid") {
        auto values = dimension_list();
        if (!values) return fail(std::move(values.error()));
        (word == ".maxntid" ? function.max_threads : function.required_threads) = std::move(*values);
      } else if (word == ".minnctapersm" || word == ".maxnreg" || word == ".maxnctapersm" ||
                 word == ".maxclusterrank" || word == ".explicitcluster") {
        if (word != ".explicitcluster")
          if (auto values = dimension_list(); !values) return fail(std::move(values.error()));
      } else if (word == ".reqnctapercluster") {
        if (auto values = dimension_list(); !values) return fail(std::move(values.error()));
      } else if (word == ".pragma") {
        if (auto skipped = skip_to_semicolon(); !skipped) return fail(std::move(skipped.error()));
      } else {
        return error_at(tokens_[position_ - 1], "unexpected '" + word + "' after the parameters of " + function.name);
      }
    }
    // A semicolon in place of a body makes this a declaration, so the function is returned without
    // has_body being set.
    if (peek_punct(";")) {
      next();
      return function;
    }
    function.has_body = true;
    if (auto open = expect("{"); !open) return fail(std::move(open.error()));
    // Counts only the scopes nested inside the body. The function's own braces produce no
    // ScopeBegin or ScopeEnd, so the two kinds of statement are balanced in a finished body.
    int depth = 0;
    while (true) {
      if (at_end()) return error("the body of " + function.name + " does not end");
      if (peek_punct("}")) {
        const int line = next().line;
        if (depth == 0) break;
        --depth;
        function.body.push_back(ScopeEnd{line});
        continue;
      }
      if (peek_punct("{")) {
        function.body.push_back(ScopeBegin{next().line});
        ++depth;
        continue;
      }
      auto statement = parse_statement();
      if (!statement) return fail(std::move(statement.error()));
      if (*statement) function.body.push_back(std::move(**statement));
      // Must run right after the statement that filled pending_, so that registers are declared
      // ahead of the instructions that use them, and must empty the list, or the next statement
      // would add them again.
      for (RegisterDeclaration& more : pending_) function.body.push_back(std::move(more));
      pending_.clear();
    }
    return function;
  }

  // One statement of a body; nothing for directives without meaning here.
  Result<std::optional<Statement>, SyntaxError> parse_statement() {
    const Token& first = peek();
    // A leading dot marks a directive. Labels and instructions are tried only after this, and
    // parse_instruction demands a letter as the first character.
    if (first.kind == Token::Kind::kWord && first.text[0] == '.') {
      const std::string word = first.text;
      if (word == ".reg") {
        next();
        RegisterDeclaration declaration;
        declaration.line = first.line;
        if (peek().text == ".v2" || peek().text == ".v4") declaration.vector = next().text[2] - '0';
        auto type = expect_word("a register type");
        if (!type) return fail(std::move(type.error()));
        if (!is_type(*type)) return error_at(tokens_[position_ - 1], "unknown register type '" + *type + "'");
        declaration.type = type->substr(1);
        // A list: .reg .b32 %r<4>, %q;
        std::vector<RegisterDeclaration> all;
        while (true) {
          auto name = expect_word("a register name");
          if (!name) return fail(std::move(name.error()));
          // Copies the shared line, type and vector size for each name. "%r<4>" stays one
          // declaration with name "%r" and count 4; it is not expanded into single registers here.
          RegisterDeclaration one = declaration;
          one.name = *name;
          if (peek_punct("<")) {
            next();
            auto count = signed_integer();
            if (!count) return fail(std::move(count.error()));
            // Accepts 0 to 1048576. The bound also guarantees that the narrowing to int below
            // loses nothing.
            if (*count < 0 || *count > 1 << 20) return error("a register count out of range");
            one.count = int(*count);
            if (auto close = expect(">"); !close) return fail(std::move(close.error()));
          }
          all.push_back(std::move(one));
          if (!peek_punct(",")) break;
          next();
        }
        if (auto end = expect(";"); !end) return fail(std::move(end.error()));
        if (all.size() == 1) return std::optional<Statement>(std::move(all[0]));
        // More than one name: the rest come back as separate statements.
        pending_.insert(pending_.end(), all.begin() + 1, all.end());
        return std::optional<Statement>(std::move(all[0]));
      }
      if (word == ".local" || word == ".shared" || word == ".param" || word == ".global" || word == ".const") {
        auto variable = parse_variable("");
        if (!variable) return fail(std::move(variable.error()));
        if (auto end = expect(";"); !end) return fail(std::move(end.error()));
        return std::optional<Statement>(std::move(*variable));
      }
      if (word == ".loc" || word == ".file") {
        skip_line();
        return std::optional<Statement>();
      }
      if (word == ".pragma") {
        if (auto skipped = skip_to_semicolon(); !skipped) return fail(std::move(skipped.error()));
        return std::optional<Statement>();
      }
      return error("unexpected '" + word + "' in a function body");
    }
    // A label and an opcode are both plain words, so only the colon one token ahead tells them
    // apart.
    if (first.kind == Token::Kind::kWord && peek_punct(":", 1)) {
      Label label{first.line, first.text};
      next();
      next();
      // The label that names a prototype marks no place in the code, so it is dropped together
      // with the prototype.
      if (peek().kind == Token::Kind::kWord && peek().text == ".callprototype") {
        if (auto skipped = skip_to_semicolon(); !skipped) return fail(std::move(skipped.error()));
        return std::optional<Statement>();
      }
      if (peek().kind == Token::Kind::kWord && peek().text == ".branchtargets") {
        // A brx.idx table: kept as a label followed by the targets in an instruction.
        next();
        Instruction targets;
        targets.line = label.line;
        // The leading dot keeps this apart from real instructions, since parse_instruction never
        // yields an opcode that starts with one. The table's label is carried in call_target and
        // no separate Label statement is made.
        targets.opcode = ".branchtargets";
        targets.call_target = label.name;
        // Ends on malformed text too: at the end of the tokens expect_word fails.
        while (!peek_punct(";")) {
          auto target = expect_word("a label");
          if (!target) return fail(std::move(target.error()));
          Operand operand;
          operand.kind = Operand::Kind::kSymbol;
          operand.name = *target;
          targets.operands.push_back(std::move(operand));
          if (peek_punct(",")) next();
        }
        next();
        return std::optional<Statement>(std::move(targets));
      }
      return std::optional<Statement>(std::move(label));
    }
    auto instruction = parse_instruction();
    if (!instruction) return fail(std::move(instruction.error()));
    return std::optional<Statement>(std::move(*instruction));
  }

  Result<Operand, SyntaxError> parse_operand() {
    Operand operand;
    if (peek_punct("[")) {
      next();
      operand.kind = Operand::Kind::kAddress;
      // A word that does not start with a digit is the base, a register or a symbol. Otherwise the
      // address is absolute, and name stays empty with the value in integer.
      if (peek().kind == Token::Kind::kWord && !std::isdigit(static_cast<unsigned char>(peek().text[0]))) {
        operand.name = next().text;
        if (peek_punct("+") || peek_punct("-")) {
          // The sign before the offset is taken here, and signed_integer accepts another one, so
          // "[%rd1-8]" and "[%rd1+-8]" both store -8.
          const bool minus = next().text == "-";
          auto offset = signed_integer();
          if (!offset) return fail(std::move(offset.error()));
          operand.integer = minus ? -*offset : *offset;
        }
      } else {
        auto absolute = signed_integer();
        if (!absolute) return fail(std::move(absolute.error()));
        operand.integer = *absolute;
      }
      if (auto close = expect("]"); !close) return fail(std::move(close.error()));
      return operand;
    }
    // Items are full operands read by recursion, so a vector such as "{%r1, _, 3}" can mix
    // registers, sinks and literals.
    if (peek_punct("{")) {
      next();
      operand.kind = Operand::Kind::kVector;
      while (!peek_punct("}")) {
        auto item = parse_operand();
        if (!item) return item;
        operand.items.push_back(std::move(*item));
        if (peek_punct(",")) next();
        else break;
      }
      if (auto close = expect("}"); !close) return fail(std::move(close.error()));
      return operand;
    }
    if (peek_punct("!")) {
      next();
      operand.negated = true;
    }
    bool negative = false;
    if (peek_punct("-")) {
      next();
      negative = true;
    }
    const Token& token = next();
    if (token.kind != Token::Kind::kWord) return error_at(token, "unexpected '" + token.text + "' in an operand");
    const std::string& word = token.text;
    // The whole word is the name, so a special register with a component, such as "%tid.x", is
    // kept undivided.
    if (word[0] == '%') {
      operand.kind = Operand::Kind::kRegister;
      operand.name = word;
    } else if (word == "_") {
      operand.kind = Operand::Kind::kSink;
    } else if (std::isdigit(static_cast<unsigned char>(word[0]))) {
      if (word.size() == 10 && (word[1] == 'f' || word[1] == 'F')) {
        operand.kind = Operand::Kind::kFloat;
        operand.float_width = 32;
        auto bits = integer_literal("0x" + word.substr(2));
        if (!bits) return error_at(token, "not a number: '" + word + "'");
        operand.float_bits = *bits;
        // Flips the sign bit of the raw pattern instead of computing with a float, which leaves
        // the other bits exact: -0f3F800000 becomes 0xBF800000.
        if (negative) operand.float_bits ^= 0x80000000u;
      } else if (word.size() == 18 && (word[1] == 'd' || word[1] == 'D')) {
        operand.kind = Operand::Kind::kFloat;
        operand.float_width = 64;
        auto bits = integer_literal("0x" + word.substr(2));
        if (!bits) return error_at(token, "not a number: '" + word + "'");
        operand.float_bits = *bits;
        if (negative) operand.float_bits ^= 0x8000000000000000ull;
      } else if (auto value = integer_literal(word)) {
        operand.kind = Operand::Kind::kInteger;
        // Unsigned negation again, so the lowest int64_t value can be written. Larger unsigned
        // literals keep their bits in the signed field.
        operand.integer = negative ? int64_t(0 - *value) : int64_t(*value);
      } else {
        char* end = nullptr;
        errno = 0;
        const double decimal = std::strtod(word.c_str(), &end);
        if (end != word.c_str() + word.size()) return error_at(token, "not a number: '" + word + "'");
        operand.kind = Operand::Kind::kFloat;
        operand.decimal = negative ? -decimal : decimal;
      }
      // Literals leave here, so the checks below apply to registers, sinks and symbols only.
      return operand;
    } else {
      operand.kind = Operand::Kind::kSymbol;
      operand.name = word;
      if (peek_punct("+")) {
        next();
        auto offset = signed_integer();
        if (!offset) return fail(std::move(offset.error()));
        operand.integer = *offset;
      }
    }
    // Folding a minus is possible only for literals; an operand such as "-%r1" is refused rather
    // than read without its sign.
    if (negative) return error_at(token, "a '-' before '" + word + "'");
    // Reads the pair form "%p1|%p2", in which an instruction such as setp names two destination
    // predicates. The first goes in name and the other in second.
    if (peek_punct("|")) {
      next();
      auto second = expect_word("a predicate");
      if (!second) return fail(std::move(second.error()));
      operand.second = *second;
    }
    return operand;
  }

  // Call arguments and returns are bare words here; literals in quotes or braces are refused.
  Result<std::vector<std::string>, SyntaxError> name_list() {
    std::vector<std::string> names;
    if (auto open = expect("("); !open) return fail(std::move(open.error()));
    while (!peek_punct(")")) {
      auto name = expect_word("a parameter name");
      if (!name) return fail(std::move(name.error()));
      names.push_back(*name);
      if (peek_punct(",")) next();
      else break;
    }
    if (auto close = expect(")"); !close) return fail(std::move(close.error()));
    return names;
  }

  Result<Instruction, SyntaxError> parse_instruction() {
    Instruction instruction;
    instruction.line = peek().line;
    // A guard such as "@!%p1" is stored with the instruction, the register in guard and the
    // exclamation mark in guard_negated.
    if (peek_punct("@")) {
      next();
      if (peek_punct("!")) {
        next();
        instruction.guard_negated = true;
      }
      auto guard = expect_word("a predicate register");
      if (!guard) return fail(std::move(guard.error()));
      instruction.guard = *guard;
    }
    auto opcode = expect_word("an instruction");
    if (!opcode) return fail(std::move(opcode.error()));
    // The opcode and its modifiers are one token, so "add.s32" is split here into add and s32,
    // with the modifiers kept in order.
    std::vector<std::string> parts = split_dots(*opcode);
    instruction.opcode = parts[0];
    instruction.modifiers.assign(parts.begin() + 1, parts.end());
    for (const std::string& modifier : instruction.modifiers)
      if (modifier.empty()) return error_at(tokens_[position_ - 1], "a malformed instruction '" + *opcode + "'");
    if (instruction.opcode.empty() || !std::isalpha(static_cast<unsigned char>(instruction.opcode[0])))
      return error_at(tokens_[position_ - 1], "expected an instruction, found '" + *opcode + "'");
    // Calls have a grammar of their own: "call.uni (ret), callee, (args), proto;". The returns,
    // arguments and prototype may each be missing. The test works on the split opcode, so
    // modifiers such as .uni do not matter.
    if (instruction.opcode == "call") {
      if (peek_punct("(")) {
        auto returns = name_list();
        if (!returns) return fail(std::move(returns.error()));
        instruction.call_returns = std::move(*returns);
        if (auto comma = expect(","); !comma) return fail(std::move(comma.error()));
      }
      auto target = expect_word("a callee");
      if (!target) return fail(std::move(target.error()));
      instruction.call_target = *target;
      if (peek_punct(",")) {
        next();
        // After the callee's comma, a parenthesis opens the arguments, and a plain word is the
        // prototype of a call without any.
        if (peek_punct("(")) {
          auto arguments = name_list();
          if (!arguments) return fail(std::move(arguments.error()));
          instruction.call_arguments = std::move(*arguments);
          if (peek_punct(",")) {
            next();
            auto prototype = expect_word("a prototype");
            if (!prototype) return fail(std::move(prototype.error()));
            instruction.call_prototype = *prototype;
          }
        } else {
          auto prototype = expect_word("a prototype");
          if (!prototype) return fail(std::move(prototype.error()));
          instruction.call_prototype = *prototype;
        }
      }
      if (auto end = expect(";"); !end) return fail(std::move(end.error()));
      return instruction;
    }
    // An instruction without operands, such as "ret;", skips the loop. If the text ends early,
    // parse_operand fails on the end token, so the loop cannot run on.
    while (!peek_punct(";")) {
      auto operand = parse_operand();
      if (!operand) return fail(std::move(operand.error()));
      instruction.operands.push_back(std::move(*operand));
      if (peek_punct(",")) {
        next();
        continue;
      }
      if (!peek_punct(";")) return error("expected ',' or ';' after an operand of " + *opcode);
    }
    next();
    return instruction;
  }

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
  // The names after the first of a `.reg` list, taken by the body loop.
  std::vector<RegisterDeclaration> pending_;
};

}  // namespace

// The whole text is tokenized before parsing starts, so a bad character near the end is reported
// even if an earlier line has a syntax error. The temporary Parser may die here because the Module
// is returned by value and owns its strings.
Result<Module, SyntaxError> parse(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return fail(std::move(tokens.error()));
  return Parser(std::move(*tokens)).module();
}

}  // namespace vorn::ptx
