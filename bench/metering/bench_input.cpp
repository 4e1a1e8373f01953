/*
 * Appends members to one JSON object, with values from a xorshift generator with a fixed start.
 * Size is tested only between members, so the text can pass target_bytes by part of a member and
 * the closing brace; a target of 0 or 1 gives {}.
 */
#include "bench_input.h"

#include <cstdint>
#include <string>

std::string make_hyperparameter_text(size_t target_bytes) {
  // Must not be zero, or every later value would be zero too.
  uint32_t state = 2463534242u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  std::string text = "{";
  for (unsigned key = 0; text.size() < target_bytes; ++key) {
    if (key) text += ',';
    text += "\"parameter_" + std::to_string(key) + "\":{\"name\":\"value-" + std::to_string(next() % 100000) +
            "\",\"weights\":[";
    for (int i = 0; i < 24; ++i)
      text += (i ? "," : "") + std::to_string(next() % 1000) + "." + std::to_string(next() % 100);
    text += "],\"layers\":[";
    for (int i = 0; i < 4; ++i)
      text += std::string(i ? "," : "") + "[" + std::to_string(next() % 512) + ",\"relu\"," +
              (next() % 2 ? "true" : "false") + "]";
    text += "],\"enabled\":" + std::string(next() % 2 ? "true" : "null") + "}";
  }
  return text + "}";
}
