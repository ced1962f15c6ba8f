/*
 * Test-only signer: each Signer makes a fresh Ed25519 key pair and a random 8-byte key id and
 * writes minisign-format key and signature texts. SignOptions choose the prehashed or raw form,
 * the trusted comment, CRLF line ends and whether a final newline follows, so each form the parser
 * accepts can be produced.
 */
#include "minisign_signer.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace vk::minisign::testing {
namespace {

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Bytes go from last to first, so ids 01 02 … 08 print as "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {  // printed as a little-endian number
    out += digits[*it >> 4];
    out += digits[*it & 15];
  }
  return out;
}

std::string_view chars(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

std::string base64(std::string_view bytes) {
  // ENCODED_LEN counts a terminating NUL: 42 bytes give 57, cut to 56 characters below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Signer::Signer() {
  // sodium_init returns 1 when libsodium is already running, which passes this check as well.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string Signer::public_key_file() const {
  // The 42-byte layout parse_public_key reads: tag, key id, public key.
  std::string raw = "Ed";
  raw += chars(key_id_.data(), key_id_.size());
  raw += chars(public_key_.data(), public_key_.size());
  return "untrusted comment: minisign public key " + key_id_hex(key_id_) + "\n" + base64(raw) + "\n";
}

// Base64 of the whole key file text, not of the raw key.
std::string Signer::public_key_base64() const { return base64(public_key_file()); }

std::string Signer::sign(std::string_view data, const SignOptions& options) const {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  std::string_view signed_bytes = data;
  // With prehash the signature covers the 64-byte hash instead of the data, matching verify's
  // prehashed path.
  if (options.prehash) {
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    signed_bytes = chars(hash.data(), hash.size());
  }
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                       signed_bytes.size(), secret_key_.data());

  // Signature bytes then trusted comment, the same input check_signed rebuilds.
  std::string global_input(chars(sig.data(), sig.size()));
  global_input += options.trusted_comment;
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), secret_key_.data());

  // "ED" marks the prehashed form; the line holds 2 + 8 + 64 = 74 bytes.
  std::string line2 = options.prehash ? "ED" : "Ed";
  line2 += chars(key_id_.data(), key_id_.size());
  line2 += chars(sig.data(), sig.size());

  const std::string nl = options.crlf ? "\r\n" : "\n";
  std::string out = "untrusted comment: signature from a test key" + nl + base64(line2) + nl +
                    "trusted comment: " + options.trusted_comment + nl + base64(chars(global.data(), global.size()));
  // Without it the text ends at the global signature's Base64, which split_lines also accepts.
  if (options.final_newline) out += nl;
  return out;
}

}  // namespace vk::minisign::testing
