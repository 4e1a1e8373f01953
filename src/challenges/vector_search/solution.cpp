/*
 * Converts solutions between memory, a compact text form and a JSON object. Writing packs the
 * count and entries into a binary record, compresses it and encodes it as base64; parse_solution
 * undoes those layers in reverse order and checks each one before relying on the next. The JSON
 * object form takes a separate path that skips the binary record but keeps the same entry limit.
 * Neither reader checks an index against a database size, so that is left to the caller.
 */
#include "challenges/vector_search/solution.h"

#include <zlib.h>

#include "challenges/vector_search/base64.h"
#include "challenges/vector_search/json_reading.h"

namespace vorn::vector_search {
namespace {

// Shifting fixes the byte order whatever the host uses: 258 becomes 2, 1 and then six zeros.
void append_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

// Inverse of append_u64, starting from the most significant byte at offset 7. The caller must
// guarantee eight readable bytes.
std::uint64_t load_u64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

Error solution_error(std::string_view what) { return Error("invalid solution text: " + std::string(what)); }

// Inflates a complete zlib stream, refusing to produce more than `limit` bytes.
Outcome<std::vector<std::uint8_t>> inflate_bounded(const std::vector<std::uint8_t>& compressed, std::uint64_t limit) {
  // Deflate never grows data beyond compressBound, so a larger input cannot be a bounded record.
  if (compressed.size() > compressBound(static_cast<uLong>(limit)))
    return fail(solution_error("compressed record is larger than any record within the limit"));
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return fail(solution_error("zlib could not be initialised"));
  // With a limit of 24, the buffer holds 25 bytes, and filling the last one proves the record is
  // too long.
  std::vector<std::uint8_t> out(limit + 1);  // one spare byte reveals an oversized record
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH asks for the whole stream in one call, so any status but Z_STREAM_END means it did
  // not complete within the input and buffer given.
  const int status = inflate(&stream, Z_FINISH);
  const std::uint64_t produced = stream.total_out;
  const bool all_input_used = stream.avail_in == 0;
  inflateEnd(&stream);
  // Tested before the status, because an oversized record can also stop inflate short of the
  // stream's end and would otherwise be reported as corrupt.
  if (produced > limit)
    return fail(solution_error("decompressed record exceeds the limit of " + std::to_string(limit) + " bytes"));
  if (status != Z_STREAM_END) return fail(solution_error("corrupt or truncated zlib stream"));
  // inflate stops at the end of the stream and leaves later bytes unread, so a valid stream
  // followed by extra data is caught only here.
  if (!all_input_used) return fail(solution_error("trailing bytes after the zlib stream"));
  out.resize(produced);
  return out;
}

// Accepts integers from 0 up to the full unsigned 64-bit range; -1 and 5.0 are both refused as the
// wrong type.
Outcome<std::uint64_t> read_u64_entry(const nlohmann::json& entry) {
  if (!entry.is_number_unsigned()) {
    // Non-negative integers may be held as signed ones.
    if (entry.is_number_integer() && entry.get<std::int64_t>() >= 0) return std::uint64_t(entry.get<std::int64_t>());
    return fail(invalid_type(entry, "u64"));
  }
  return entry.get<std::uint64_t>();
}

}  // namespace

std::string solution_to_text(const Solution& solution) {
  std::vector<std::uint8_t> record;
  // One extra slot is for the count, so two entries take 24 bytes and an empty solution still
  // takes 8.
  record.reserve(8 * (solution.indexes.size() + 1));
  append_u64(record, solution.indexes.size());
  for (std::uint64_t index : solution.indexes) append_u64(record, index);
  uLongf compressed_size = compressBound(static_cast<uLong>(record.size()));
  std::vector<std::uint8_t> compressed(compressed_size);
  // compress2 only fails for a too small buffer or bad level, neither possible here.
  compress2(compressed.data(), &compressed_size, record.data(), static_cast<uLong>(record.size()), Z_BEST_COMPRESSION);
  // compress2 replaced the worst-case size with the bytes really written; the unused tail must go
  // before encoding, or parsing would find trailing bytes.
  compressed.resize(compressed_size);
  return base64_encode(compressed);
}

Outcome<Solution> parse_solution(std::string_view text) {
  auto compressed = base64_decode(text);
  if (!compressed) return fail(solution_error(compressed.error().message()));
  VORN_TRY_ASSIGN(std::vector<std::uint8_t> record, inflate_bounded(*compressed, kMaxSolutionRecordBytes));
  // The count occupies the first eight bytes, so this must precede load_u64.
  if (record.size() < 8) return fail(solution_error("record shorter than its entry count"));
  const std::uint64_t count = load_u64(record.data());
  // Checked before the multiplication below, which could wrap: a count of 2^61 makes 8 * count
  // equal 0, and a bare 8-byte record would then seem to match before the resize.
  if (count > kMaxSolutionEntries)
    return fail(solution_error("entry count " + std::to_string(count) + " exceeds the limit of " +
                               std::to_string(kMaxSolutionEntries)));
  if (record.size() != 8 + 8 * count)
    return fail(solution_error("record of " + std::to_string(record.size()) + " bytes does not hold " +
                               std::to_string(count) + " entries"));
  Solution solution;
  solution.indexes.resize(count);
  for (std::uint64_t i = 0; i < count; ++i) solution.indexes[i] = load_u64(record.data() + 8 + 8 * i);
  return solution;
}

Outcome<Solution> read_solution(const nlohmann::json& value) {
  if (!value.is_string()) return fail(invalid_type(value, kSolutionExpectation));
  return parse_solution(value.get_ref<const std::string&>());
}

Outcome<SolutionDataField> read_solution_data_field(const nlohmann::json& name) {
  if (!name.is_string()) return fail(invalid_type(name, kFieldExpectation));
  const std::string& text = name.get_ref<const std::string&>();
  if (text == "indexes") return SolutionDataField::indexes;
  return fail(Error("unknown field `" + text + "`, expected `indexes`"));
}

Outcome<SolutionData> read_solution_data(const nlohmann::json& value) {
  if (!value.is_object()) return fail(invalid_type(value, kSolutionDataExpectation));
  SolutionData data;
  // Tells an absent field from an empty array, since both leave data.indexes empty; only the
  // absent one is an error.
  bool seen_indexes = false;
  for (const auto& [key, field] : value.items()) {
    VORN_TRY_ASSIGN(SolutionDataField which, read_solution_data_field(nlohmann::json(key)));
    switch (which) {
      case SolutionDataField::indexes:
        if (!field.is_array()) return fail(invalid_type(field, "a sequence of u64"));
        // Refused before the reserve, so the input cannot ask for more memory than the limit
        // allows.
        if (field.size() > kMaxSolutionEntries)
          return fail(Error("field `indexes` has " + std::to_string(field.size()) +
                            " entries, more than the limit of " + std::to_string(kMaxSolutionEntries)));
        data.indexes.reserve(field.size());
        for (const auto& entry : field) {
          VORN_TRY_ASSIGN(std::uint64_t index, read_u64_entry(entry));
          data.indexes.push_back(index);
        }
        seen_indexes = true;
        break;
    }
  }
  if (!seen_indexes) return fail(Error("missing field `indexes`"));
  return data;
}

nlohmann::json solution_data_to_json(const SolutionData& data) { return nlohmann::json{{"indexes", data.indexes}}; }

}  // namespace vorn::vector_search
