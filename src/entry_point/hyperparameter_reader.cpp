#include "entry_point/hyperparameter_reader.h"

#include <iterator>
#include <vector>

namespace vorn::entry {

namespace {

using nlohmann::json;

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Line and column of the reader after it has consumed `consumed` bytes.
ReaderError error_at(std::string message, std::string_view text, std::size_t consumed) {
  ReaderError error{std::move(message), 1, 0};
  for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++error.line;
      error.column = 0;
    } else {
      ++error.column;
    }
  }
  return error;
}

// A byte iterator that records how far the JSON reader has read, so that an
// abort by the member builder and the end of the object have a position.
struct TrackedByte {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;
  const char** furthest;

  reference operator*() const { return *at; }
  TrackedByte& operator++() {
    ++at;
    if (at > *furthest) *furthest = at;
    return *this;
  }
  TrackedByte operator++(int) {
    TrackedByte before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedByte& other) const { return at == other.at; }
  bool operator!=(const TrackedByte& other) const { return at != other.at; }
};

// Builds the object from the reader's events: each member goes into its
// container as soon as it is read; a repeated key replaces (and so releases)
// the earlier value.
class MemberBuilder {
 public:
  json root;
  bool too_deep = false;
  std::string reader_message;  // set by parse_error
  std::size_t error_position = 0;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const std::string&) { return put(json(value)); }
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  bool binary(json::binary_t& value) { return put(json(std::move(value))); }
  bool put(json value) {
    insert(std::move(value));
    return true;
  }
  bool key(json::string_t& name) {
    pending_key_ = std::move(name);
    return true;
  }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& failure) {
    reader_message = strip_prefix(failure.what());
    error_position = position;
    return false;
  }

 private:
  // Drops the library's "[json.exception...] parse error at line L, column C: "
  // lead-in; the position is reported separately.
  static std::string strip_prefix(std::string_view what) {
    std::size_t lead = what.find(": ");
    if (what.rfind("[json.exception.", 0) == 0 && lead != std::string_view::npos) what.remove_prefix(lead + 2);
    return std::string(what);
  }

  json* insert(json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *open_.back();
    if (parent.is_object()) {
      json& slot = parent[pending_key_];
      slot = std::move(value);
      return &slot;
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }
  bool open(json container) {
    if (open_.size() >= kNestingBudget) {
      too_deep = true;
      return false;
    }
    open_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<json*> open_;
  std::string pending_key_;
};

}  // namespace

Result<algorithms::HyperparameterMap, ReaderError> read_hyperparameters(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_whitespace(text[start])) ++start;
  if (start == text.size()) return fail(error_at("EOF while parsing a value", text, start));
  if (text[start] != '{') return fail(error_at("invalid type: expected a map", text, start + 1));

  const char* furthest = text.data();
  TrackedByte first{text.data(), &furthest};
  TrackedByte last{text.data() + text.size(), &furthest};
  MemberBuilder builder;
  bool complete = json::sax_parse(first, last, &builder, json::input_format_t::json, /*strict=*/false);
  std::size_t consumed = static_cast<std::size_t>(furthest - text.data());
  if (!complete) {
    if (builder.too_deep) return fail(error_at("recursion limit exceeded", text, consumed));
    return fail(error_at(builder.reader_message, text, builder.error_position));
  }
  for (std::size_t i = consumed; i < text.size(); ++i) {
    if (!is_whitespace(text[i])) return fail(error_at("trailing characters", text, i + 1));
  }
  return std::move(builder.root.get_ref<json::object_t&>());
}

}  // namespace vorn::entry
