// Minisign texts from outside: a public key file, the configuration's Base64 form of one, and a
// signature file. Each is refused with one of the parser's texts, or parsed into fields that,
// written out again, parse to the same. Nothing the fuzzer writes verifies against this run's key.
#include <vk/fuzz_check.hpp>
#include <vk/minisign.hpp>

#include "minisign_signer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ms = vk::minisign;

namespace {

std::string bytes(const auto& array) { return std::string(reinterpret_cast<const char*>(array.data()), array.size()); }

// A refusal is one of the parser's own texts: printable ASCII, never an address from the input.
template <class T>
void check_refusal(const vk::Result<T>& r) {
  if (r.ok()) return;
  VK_FUZZ_CHECK(r.error().rfind("invalid ", 0) == 0 && r.error().find("://") == std::string::npos);
  for (const char c : r.error()) VK_FUZZ_CHECK(c >= 0x20 && c < 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ms::testing::Signer signer;
  static const ms::PublicKey own_key = *ms::parse_public_key(signer.public_key_file());
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto key = ms::parse_public_key(text);
  check_refusal(key);
  const auto from_base64 = ms::parse_public_key_base64(ms::testing::base64(text));
  VK_FUZZ_CHECK(from_base64.ok() == key.ok());
  check_refusal(ms::parse_public_key_base64(text));
  if (key.ok()) {
    VK_FUZZ_CHECK(from_base64->key_id == key->key_id && from_base64->key == key->key);
    const auto again = ms::parse_public_key("untrusted comment: again\n" +
                                            ms::testing::base64("Ed" + bytes(key->key_id) + bytes(key->key)) + "\n");
    VK_FUZZ_CHECK(again.ok() && again->key_id == key->key_id && again->key == key->key);
  }

  const auto sig = ms::parse_signature(text);
  check_refusal(sig);
  if (sig.ok()) {
    const std::string written = "untrusted comment: again\n" +
                                ms::testing::base64((sig->prehashed ? "ED" : "Ed") + bytes(sig->key_id) + bytes(sig->signature)) +
                                "\ntrusted comment: " + sig->trusted_comment + "\n" + ms::testing::base64(bytes(sig->global_signature)) + "\n";
    const auto again = ms::parse_signature(written);
    VK_FUZZ_CHECK(again.ok() && again->prehashed == sig->prehashed && again->key_id == sig->key_id &&
                  again->signature == sig->signature && again->trusted_comment == sig->trusted_comment &&
                  again->global_signature == sig->global_signature);
    ms::Signature ours = *sig;
    ours.key_id = own_key.key_id;
    VK_FUZZ_CHECK(!ms::verify(own_key, ours, text).ok());
    VK_FUZZ_CHECK(!ms::verify(own_key, ours, std::string_view("update.bin")).ok());
  }
  return 0;
}
