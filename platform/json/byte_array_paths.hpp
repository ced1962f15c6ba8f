// The byte-array codec's ways of running, for the tests and the fuzzer: each one must give exactly
// what the element-by-element reader gives, errors included. The public functions take the best one
// the processor has.
#pragma once

#include <vk/result.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::json::detail {

// Slowest first; each one also uses the ways below it for what it cannot take.
enum class ByteArrayPath {
  exact,   // one element at a time, every error found here
  swar,    // blocks of 64 characters read as words
  ssse3,   // four elements per step in 128-bit lanes
  avx2,    // 64 characters (16 bytes encoding) per step, packed by table-driven shuffles
  avx512,  // 64 characters per step, results packed by a compress
};

inline constexpr ByteArrayPath all_byte_array_paths[] = {ByteArrayPath::exact, ByteArrayPath::swar,
                                                         ByteArrayPath::ssse3, ByteArrayPath::avx2,
                                                         ByteArrayPath::avx512};

const char* name(ByteArrayPath path);
// Whether this build and processor can run the path.
bool available(ByteArrayPath path);
ByteArrayPath best_byte_array_path();

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes, ByteArrayPath path);
Result<std::vector<std::uint8_t>> decode_byte_array(std::string_view text, ByteArrayPath path);
// The same into out, whose capacity is kept when it is enough (a caller that decodes again and again).
Result<void> decode_byte_array(std::string_view text, ByteArrayPath path, std::vector<std::uint8_t>& out);

}  // namespace vk::json::detail
