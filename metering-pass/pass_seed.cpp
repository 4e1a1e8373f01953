/*
 * Turns seed text into a 64-bit number and decides whether a pipeline element names the given
 * pass, using the option's seed when the element has none.
 */
#include "pass_seed.h"

#include "llvm/ADT/Twine.h"
#include "llvm/Support/ErrorHandling.h"

namespace vorn::metering {

uint64_t parse_seed(llvm::StringRef pass, llvm::StringRef text) {
  uint64_t seed = 0;
  if (text.getAsInteger(0, seed))
    llvm::report_fatal_error(pass + ": the signature seed '" + text + "' is not a 64-bit integer");
  return seed;
}

std::optional<uint64_t> seed_of_pipeline_element(llvm::StringRef element, llvm::StringRef name,
                                                 llvm::StringRef option_seed) {
  if (!element.consume_front(name))
    return std::nullopt;
  if (element.empty())
    return parse_seed(name, option_seed);
  // "vorn-metering<seed=0x10>" leaves "0x10", parsed as 16.
  if (!element.consume_front("<seed=") || !element.consume_back(">"))
    return std::nullopt;
  return parse_seed(name, element);
}

} // namespace vorn::metering
