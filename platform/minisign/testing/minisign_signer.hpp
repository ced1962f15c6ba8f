// Key pairs made at test time and minisign-format texts signed with them. No secret key is ever
// written to the repository: every run makes its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::minisign::testing {

struct SignOptions {
  bool prehash = true;  // "ED"; false signs the raw data ("Ed")
  std::string trusted_comment = "timestamp:1700000000\tfile:update.bin";
  bool crlf = false;
  bool final_newline = true;
};

class Signer {
 public:
  Signer();  // a fresh key pair with a random key id

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

  std::string public_key_file() const;    // the key file's text
  std::string public_key_base64() const;  // Base64 of that text, as the configuration carries it

  std::string sign(std::string_view data, const SignOptions& options = {}) const;

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

std::string base64(std::string_view bytes);

}  // namespace vk::minisign::testing
