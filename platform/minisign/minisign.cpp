/*
 * Parses minisign public key and signature texts and checks their Ed25519 signatures with
 * libsodium. The parsers split a text into lines, decode each Base64 line to an exact byte length
 * and cut it into a two-byte tag, an 8-byte key id and the key or signature. verify compares key
 * ids, then checks the signature over the data, or over its BLAKE2b hash when the tag says
 * prehashed, then the global signature over that signature plus the trusted comment.
 * StreamVerifier does the prehashed check over data fed in pieces: begin, any number of updates,
 * then one finish.
 */
#include <vk/minisign.hpp>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace vk::minisign {
namespace {

// The untrusted prefix is matched without a trailing space, while the trusted one must have its
// space; its length is what gets cut off to leave the comment.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

void init_sodium() {
  // Thread-safe and idempotent; only fails when the system has no randomness source, which verification
  // does not need.
  static const int once = sodium_init();
  (void)once;
}

// Splits into lines, dropping one CR before each LF; a final newline is optional.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // Only a CR directly before a LF is dropped, so a CR at the very end of a text with no final
    // newline stays in the last line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // "a\n" gives ["a"] with no empty line after it, but "a\n\n" gives ["a", ""], so a blank
    // trailing line counts toward the line totals the parsers require.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return lines;
}

// Strict Base64 (standard alphabet, padded); answers nothing unless it decodes to exactly n bytes.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view b64, std::size_t n) {
  // Room for the decoded bytes plus slack for a final quartet: a 56-character key line gets 42 + 3
  // = 45 bytes.
  std::vector<std::uint8_t> out(b64.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // With no ignore set, a blank or any foreign character stops decoding; the end check then
  // refuses such trailing text, the padded variant refuses missing '=', and len != n refuses lines
  // that decode fully but to another length.
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size() || len != n) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& dst, const std::vector<std::uint8_t>& src, std::size_t at) {
  // Copies exactly N bytes, the destination's size, starting at `at`; callers rely on decode_exact
  // having fixed the source length.
  std::memcpy(dst.data(), src.data() + at, N);
}

// Tests compare whole messages, so changing a prefix or a phrase breaks them.
Error key_error(std::string_view what) { return error("invalid public key: " + std::string(what)); }
Error sig_error(std::string_view what) { return error("invalid signature file: " + std::string(what)); }
Error verify_error(std::string_view what) { return error("signature verification failed: " + std::string(what)); }

}  // namespace

// Unlike decode_exact, skips spaces, tabs, CR and LF anywhere and accepts any length; with no end
// pointer libsodium fails unless the whole input is consumed, so text after the padding is
// refused, while an empty input gives an empty string.
Result<std::string> decode_base64(std::string_view base64) {
  std::string out(base64.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64.data(), base64.size(),
                        " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return error("not Base64");
  }
  out.resize(len);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 2) return key_error("expected a comment line and a key line");
  if (!lines[0].starts_with(kUntrusted)) return key_error("the first line is not an untrusted comment");
  // 42 bytes: the tag at 0, the key id at 2 and the key in the remaining bytes from 10.
  auto raw = decode_exact(lines[1], 42);
  if (!raw) return key_error("the key line is not Base64 of 42 bytes");
  // Only "Ed" is accepted for a key; the prehashed tag "ED" is refused here.
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return key_error("unknown key algorithm");
  PublicKey key;
  copy_to(key.key_id, *raw, 2);
  copy_to(key.key, *raw, 10);
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64) {
  // Decoding the outer Base64 first tolerates wrapped lines; the inner text must still pass the
  // two-line key check.
  auto text = decode_base64(base64);
  if (!text) return key_error("not Base64 of a key file");
  return parse_public_key(*text);
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 4) return sig_error("expected 4 lines");
  if (!lines[0].starts_with(kUntrusted)) return sig_error("the first line is not an untrusted comment");
  // 74 bytes: 2 tag bytes, 8 key id bytes at offset 2 and 64 signature bytes at offset 10.
  auto raw = decode_exact(lines[1], 74);
  if (!raw) return sig_error("the second line is not Base64 of 74 bytes");
  Signature sig;
  // "ED" means the signature is over the data's BLAKE2b hash, "Ed" that it is over the raw data;
  // verify picks its path from this flag.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return sig_error("unknown signature algorithm");
  }
  copy_to(sig.key_id, *raw, 2);
  copy_to(sig.signature, *raw, 10);
  if (!lines[2].starts_with(kTrusted)) return sig_error("the third line is not a trusted comment");
  // Everything after the prefix is kept byte for byte, tabs and inner spaces included, because the
  // global signature covers exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_exact(lines[3], 64);
  if (!global) return sig_error("the fourth line is not Base64 of 64 bytes");
  copy_to(sig.global_signature, *global, 0);
  return sig;
}

// The signature over the signed bytes (the data or its hash), then the global signature.
static Result<void> check_signed(const PublicKey& key, const Signature& signature, const std::uint8_t* signed_bytes,
                          std::size_t signed_len) {
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes, signed_len, key.key.data()) != 0) {
    return verify_error("the signature does not match the data");
  }

  // The global signature covers the 64 signature bytes followed directly by the trusted comment,
  // so editing the comment or pairing it with another signature fails this second check.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return verify_error("the trusted comment's signature does not match");
  }
  return {};
}

static Result<void> check_hash(const PublicKey& key, const Signature& signature,
                        const std::array<std::uint8_t, crypto_generichash_BYTES_MAX>& hash) {
  // In prehashed mode the signed bytes are the full 64-byte hash, the same length the signer
  // hashes to.
  return check_signed(key, signature, hash.data(), hash.size());
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  init_sodium();
  // The key id is not covered by any signature, so a copied id gets past this step and then fails
  // the signature check.
  if (key.key_id != signature.key_id) return verify_error("key id mismatch");
  if (!signature.prehashed) return check_signed(key, signature, data.data(), data.size());
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  // No key and the maximum output length, the same parameters begin and the test signer use.
  crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
  return check_hash(key, signature, hash);
}

// The hash state lives on the heap, so moving a StreamVerifier moves only the pointer; key and
// signature are copies, so callers may drop theirs after begin.
struct StreamVerifier::State {
  PublicKey key;
  Signature signature;
  crypto_generichash_state hash;
};

StreamVerifier::StreamVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamVerifier::StreamVerifier(StreamVerifier&&) noexcept = default;
StreamVerifier& StreamVerifier::operator=(StreamVerifier&&) noexcept = default;
StreamVerifier::~StreamVerifier() = default;

Result<StreamVerifier> StreamVerifier::begin(const PublicKey& key, const Signature& signature) {
  init_sodium();
  if (key.key_id != signature.key_id) return verify_error("key id mismatch");
  // A raw-data signature needs the whole message at once, so streaming is refused at begin rather
  // than at finish.
  if (!signature.prehashed) return verify_error("the signature is not over the data's hash, so it cannot be checked in pieces");
  auto state = std::make_unique<State>();
  state->key = key;
  state->signature = signature;
  // Same parameters as verify's prehashed path, so pieces fed in order give the same result as
  // verify over their concatenation.
  crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return StreamVerifier(std::move(state));
}

void StreamVerifier::update(std::span<const std::uint8_t> piece) {
  // Pieces are hashed in order, so any split of the data gives the same hash; the verifier must
  // not have been moved from.
  crypto_generichash_update(&state_->hash, piece.data(), piece.size());
}

void StreamVerifier::update(std::string_view piece) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
}

Result<void> StreamVerifier::finish() {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  // Finalizes the hash state, so finish is called once, after the last update.
  crypto_generichash_final(&state_->hash, hash.data(), hash.size());
  return check_hash(state_->key, state_->signature, hash);
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  // Characters are reinterpreted as bytes, so embedded NULs count as data.
  return verify(key, signature,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace vk::minisign
