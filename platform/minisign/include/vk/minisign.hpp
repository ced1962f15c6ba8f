// Minisign signatures: parse public keys and signature files, verify data against them.
//
// Public key file: an "untrusted comment:" line, then Base64 of "Ed" || key id (8) || Ed25519 key (32).
// Signature file: an "untrusted comment:" line; Base64 of algorithm (2) || key id (8) || signature (64),
// where "Ed" signs the data itself and "ED" its BLAKE2b-512 hash; "trusted comment: <text>"; Base64 of
// the global signature over signature || text. Lines may end in CRLF; the final newline is optional.
//
// Error texts never quote the input, so they never carry an address. Every function is pure and
// thread-safe.
#pragma once

#include <vk/result.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vk::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": the data's BLAKE2b-512 hash is signed
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The bytes a Base64 text (standard alphabet, padded) stands for, the form the configuration and update
// manifests carry key and signature files in. Spaces and line breaks in it are passed over.
Result<std::string> decode_base64(std::string_view base64);

// The text of a public key file.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The Base64 of a public key file's text, the form the application configuration carries.
Result<PublicKey> parse_public_key_base64(std::string_view base64);

// The text of a signature file.
Result<Signature> parse_signature(std::string_view file_text);

// Key ids equal, the signature over the data, then the global signature over the trusted comment.
Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

// The same check over data read in pieces, for files too large to hold: only a prehashed ("ED")
// signature can be checked this way. Not thread-safe; one reader feeds it.
class StreamVerifier {
 public:
  // Error: key ids differ, or the signature signs the data itself ("Ed").
  static Result<StreamVerifier> begin(const PublicKey& key, const Signature& signature);
  StreamVerifier(StreamVerifier&&) noexcept;
  StreamVerifier& operator=(StreamVerifier&&) noexcept;
  ~StreamVerifier();

  void update(std::span<const std::uint8_t> piece);
  void update(std::string_view piece);
  // Once every piece is in; the verifier is spent afterwards.
  Result<void> finish();

 private:
  struct State;
  explicit StreamVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vk::minisign
