// Library-heavy code: containers, strings and streams, failures thrown and
// caught, virtual and indirect calls, and the case table.
#include "corpus.h"

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Shape {
  virtual ~Shape() = default;
  virtual uint64_t area() const = 0;
};
struct Square : Shape {
  uint64_t side;
  explicit Square(uint64_t s) : side(s) {}
  uint64_t area() const override { return side * side; }
};
struct Triangle : Shape {
  uint64_t base, height;
  Triangle(uint64_t b, uint64_t h) : base(b), height(h) {}
  uint64_t area() const override { return base * height / 2; }
};

[[gnu::noinline]] uint64_t checked(uint32_t value) {
  if (value % 5 == 3) throw std::invalid_argument("value " + std::to_string(value));
  return value * 2;
}

}  // namespace

namespace corpus {

uint64_t containers(uint32_t size) {
  std::map<uint32_t, std::string> ordered;
  std::unordered_map<std::string, uint32_t> hashed;
  for (uint32_t i = 0; i < size; ++i) {
    ordered[i * 7 % (size + 3)] = std::to_string(i);
    hashed[std::to_string(i % 17)] += i;
  }
  uint64_t sum = 0;
  for (const auto &[key, value] : ordered) sum = sum * 3 + key + value.size();
  for (const auto &[key, value] : hashed) sum ^= value;
  return sum;
}

uint64_t text(uint32_t size) {
  std::ostringstream out;
  for (uint32_t i = 0; i < size; ++i) out << i << (i % 3 == 0 ? ',' : ' ');
  std::istringstream in(out.str());
  uint64_t sum = 0;
  std::string word;
  while (std::getline(in, word, ',')) sum += word.size();
  return sum;
}

uint64_t failures(uint32_t size) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < size; ++i) {
    try {
      sum += checked(i);
    } catch (const std::invalid_argument &error) {
      sum += std::string(error.what()).size();
    }
  }
  return sum;
}

uint64_t dispatch(uint32_t size) {
  std::vector<std::unique_ptr<Shape>> shapes;
  for (uint32_t i = 0; i < size; ++i) {
    if (i % 2) shapes.push_back(std::make_unique<Square>(i));
    else shapes.push_back(std::make_unique<Triangle>(i, i + 1));
  }
  std::function<uint64_t(const Shape &)> measure = [](const Shape &shape) { return shape.area(); };
  uint64_t sum = 0;
  for (const auto &shape : shapes) {
    switch (shape->area() % 4) {
      case 0: sum += measure(*shape); break;
      case 1: sum ^= measure(*shape); break;
      case 2: sum -= 1; break;
      default: sum *= 3;
    }
  }
  return sum;
}

}  // namespace corpus

namespace {

using Case = uint64_t (*)(uint32_t);
constexpr Case kCases[] = {corpus::sorting,   corpus::searching,      corpus::dynamic_programming, corpus::graph_search,
                           corpus::numeric,   corpus::vector_kernels, corpus::containers,          corpus::text,
                           corpus::failures,  corpus::dispatch,       corpus::computed_goto,       corpus::bytecode,
                           corpus::asm_goto,  corpus::irreducible,    corpus::dense_switch,        corpus::unwinding,
                           corpus::long_loops};

}  // namespace

extern "C" {

uint32_t corpus_case_count() { return sizeof kCases / sizeof kCases[0]; }

uint64_t corpus_case(uint32_t index, uint32_t size) { return index < corpus_case_count() ? kCases[index](size) : 0; }

}  // extern "C"
