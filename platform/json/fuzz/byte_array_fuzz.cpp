// The byte-array codec works on the text directly, a word at a time. The input is used twice:
// as bytes, which must come back from their encoding unchanged, and as text, which the decoder may
// only take when the strict reader reads the same numbers from it. Every way of running the codec
// that the processor has must give what the exact, element-by-element one gives, errors included.
#include "../byte_array_paths.hpp"

#include <vk/fuzz_check.hpp>
#include <vk/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace json = vk::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::string encoded;
  json::append_byte_array(encoded, bytes);
  std::string plain = "[";
  for (std::size_t i = 0; i < size; ++i) plain += (i ? "," : "") + std::to_string(data[i]);
  VK_FUZZ_CHECK(encoded == plain + "]");
  const auto back = json::decode_byte_array(encoded);
  VK_FUZZ_CHECK(back.ok() && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = json::decode_byte_array(text);
  const auto strict = json::parse_strict(text);
  bool bytes_only = strict.ok() && strict->is_array();
  if (bytes_only) {
    for (const auto& v : *strict) bytes_only = bytes_only && v.is_number_integer() && v >= 0 && v <= 255;
  }
  if (decoded.ok()) {
    VK_FUZZ_CHECK(bytes_only && strict->size() == decoded->size());
    for (std::size_t i = 0; i < decoded->size(); ++i) VK_FUZZ_CHECK((*strict)[i] == (*decoded)[i]);
  } else if (text.find('-') == std::string_view::npos) {
    // "-0" is an integer to the strict reader, but no byte.
    VK_FUZZ_CHECK(!bytes_only);
  }

  using json::detail::ByteArrayPath;
  const auto exact = json::detail::decode_byte_array(text, ByteArrayPath::exact);
  for (const ByteArrayPath path : json::detail::all_byte_array_paths) {
    if (!json::detail::available(path)) continue;
    std::string out;
    json::detail::append_byte_array(out, bytes, path);
    VK_FUZZ_CHECK(out == encoded);
    const auto got = json::detail::decode_byte_array(text, path);
    VK_FUZZ_CHECK(got.ok() == exact.ok());
    VK_FUZZ_CHECK(got.ok() ? *got == *exact : got.error() == exact.error());
  }
  return 0;
}
