// Parsing a URL's href again gives the same URL. The input is "text" or "text\0base".
#include <vk/fuzz_check.hpp>
#include <vk/url.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace url = vk::url;

namespace {

// Reparsing href with no base must succeed and reproduce href and every compared accessor, so
// serialization keeps all that is needed to rebuild the URL.
void check_reparse(const url::Url& u) {
  const auto again = url::parse(u.href());
  VK_FUZZ_CHECK(again.ok());
  const url::Url& v = *again;
  VK_FUZZ_CHECK(v.href() == u.href());
  VK_FUZZ_CHECK(v.scheme() == u.scheme() && v.username() == u.username() && v.password() == u.password());
  VK_FUZZ_CHECK(v.hostname() == u.hostname() && v.host_kind() == u.host_kind());
  VK_FUZZ_CHECK(v.port_number() == u.port_number() && v.pathname() == u.pathname());
  VK_FUZZ_CHECK(v.search() == u.search() && v.hash() == u.hash() && v.origin() == u.origin());
  VK_FUZZ_CHECK(v.cannot_be_a_base() == u.cannot_be_a_base());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // With no NUL, substr with npos keeps the whole input and no base is parsed.
  const std::size_t nul = all.find('\0');
  const std::string_view input = all.substr(0, nul);

  std::optional<vk::Result<url::Url>> base;
  if (nul != std::string_view::npos) {
    // The base is checked for reparse too, and is passed to the main parse only when it parsed.
    base.emplace(url::parse(all.substr(nul + 1)));
    if (base->ok()) check_reparse(**base);
  }
  const auto u = url::parse(input, base && base->ok() ? &base->value() : nullptr);
  if (u.ok()) check_reparse(*u);
  return 0;
}
