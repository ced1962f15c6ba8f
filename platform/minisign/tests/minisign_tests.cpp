/*
 * Tests the minisign parser and verifier against texts from the test Signer and, where it is
 * installed, from the minisign tool. Every accepted form must verify, tampered signatures must
 * fail with exact messages, malformed texts must fail with clear parser errors, and Base64
 * decoding may skip only line breaks and blanks. Every error text is also checked against words
 * the updater uses to sort failures.
 */
#include <vk/minisign.hpp>

#include "minisign_signer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vk::minisign::testing::SignOptions;
using vk::minisign::testing::Signer;

namespace {

using namespace std::string_literals;
// The s suffix keeps the embedded NULs; with the CRLF and high bytes, the data must be treated as
// bytes, not text lines.
const std::string kData = "MZ\x90\x00 a setup program\r\n with \x00 bytes"s;

// The full path a caller takes: parse key, parse signature, verify; the first failure's message is
// passed on unchanged.
vk::Result<void> check(const std::string& key_file, const std::string& sig_text, std::string_view data) {
  auto key = vk::minisign::parse_public_key(key_file);
  if (!key) return vk::error(key.error());
  auto sig = vk::minisign::parse_signature(sig_text);
  if (!sig) return vk::error(sig.error());
  return vk::minisign::verify(*key, *sig, data);
}

// The updater sorts failure texts by words such as these; a signature text must never read as a
// network, disk or permission problem, and never carries an address.
void expect_no_markers(const std::string& text) {
  // Each marker is a plain, case-sensitive substring search over the message.
  for (const char* marker : {"http", "curl", "network", "connect", "timeout", "timed out", "dns", "space",
                             "permission", "busy", "in use", "://"}) {
    EXPECT_EQ(text.find(marker), std::string::npos) << text;
  }
}

TEST(Minisign, VerifiesEveryFormTheToolWrites) {
  Signer signer;
  struct Case {
    std::string name;
    SignOptions options;
    std::string data;
  };
  // Each case changes SignOptions' defaults in one or two ways; the empty-data case still signs
  // and checks a hash.
  const std::vector<Case> cases = {
      {"prehashed", {}, kData},
      {"legacy raw data", {.prehash = false}, kData},
      {"CRLF lines", {.crlf = true}, kData},
      {"no final newline", {.final_newline = false}, kData},
      {"CRLF without final newline", {.crlf = true, .final_newline = false}, kData},
      {"empty trusted comment", {.trusted_comment = ""}, kData},
      {"empty data", {}, ""},
  };
  for (const auto& c : cases) {
    // One key pair for all cases, with a fresh key file text and signature per case.
    auto r = check(signer.public_key_file(), signer.sign(c.data, c.options), c.data);
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
  }

  auto key = vk::minisign::parse_public_key_base64(signer.public_key_base64());
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->key_id, signer.key_id());
  // The key file is 39 + 16 + 1 + 56 + 1 = 113 bytes (prefix, hex id, newline, key line, newline),
  // and Base64 of 113 bytes is 4 × 38 = 152 characters.
  EXPECT_EQ(signer.public_key_base64().size(), 152u);  // the configuration's form
  auto sig = vk::minisign::parse_signature(signer.sign(kData, {.trusted_comment = "timestamp:1\tfile:a b"}));
  ASSERT_TRUE(sig.ok()) << sig.error();
  // A tab and an inner space must survive in the trusted comment byte for byte.
  EXPECT_EQ(sig->trusted_comment, "timestamp:1\tfile:a b");
  // key comes from the Base64 form, so both key parsers yield a key that verifies.
  EXPECT_TRUE(vk::minisign::verify(*key, *sig, kData).ok());
}

TEST(Minisign, RefusesWhatWasNotSignedByTheKey) {
  Signer signer;
  Signer other;
  // These texts come from the Signer, so each parse is expected to succeed.
  auto key = *vk::minisign::parse_public_key(signer.public_key_file());
  auto good = *vk::minisign::parse_signature(signer.sign(kData));
  auto legacy = *vk::minisign::parse_signature(signer.sign(kData, {.prehash = false}));
  auto foreign = *vk::minisign::parse_signature(other.sign(kData));

  struct Case {
    std::string name;
    vk::minisign::Signature sig;
    std::string data;
    std::string error;
  };
  std::vector<Case> cases;
  // One appended byte changes the hash, so the first signature check fails.
  cases.push_back(
      {"other data", good, kData + "!", "signature verification failed: the signature does not match the data"});
  cases.push_back({"other key", foreign, kData, "signature verification failed: key id mismatch"});
  {
    // The copied id gets past the id check, but the other key's signature fails against our key.
    auto forged = foreign;  // another key that claims our key id
    forged.key_id = good.key_id;
    cases.push_back({"other key, our id", forged, kData,
                     "signature verification failed: the signature does not match the data"});
  }
  {
    // With the flag cleared, verify checks the signature against the raw data, though it was made
    // over the hash.
    auto flipped = good;  // the hash verified as if it were the data
    flipped.prehashed = false;
    cases.push_back({"algorithm flipped", flipped, kData,
                     "signature verification failed: the signature does not match the data"});
  }
  {
    // The data signature still matches; only the global one, over signature plus comment, fails.
    auto edited = good;
    edited.trusted_comment += " (edited)";
    cases.push_back({"trusted comment edited", edited, kData,
                     "signature verification failed: the trusted comment's signature does not match"});
  }
  {
    // The legacy data signature is valid, but the borrowed global signature was made over another
    // signature's bytes.
    auto mixed = legacy;  // a valid signature with another signature's global signature
    mixed.global_signature = good.global_signature;
    cases.push_back({"global signature of another", mixed, kData,
                     "signature verification failed: the trusted comment's signature does not match"});
  }
  for (const auto& c : cases) {
    auto r = vk::minisign::verify(key, c.sig, c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // Verification errors must avoid the updater's marker words too.
    expect_no_markers(r.error());
  }
}

TEST(Minisign, ParsersRejectMalformedTextsClearly) {
  Signer signer;
  const std::string key_file = signer.public_key_file();
  const std::string sig = signer.sign(kData, {.final_newline = false});
  // getline drops the LF; join then puts a LF after every line, so each rebuilt text ends in a
  // newline.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  auto join = [](const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
  };
  auto k = lines(key_file);
  auto s = lines(sig);
  // ls is taken by value, so each case edits its own copy of the lines.
  auto with = [](std::vector<std::string> ls, std::size_t i, std::string line) {
    ls[i] = std::move(line);
    return ls;
  };
  using vk::minisign::testing::base64;
  // The raw id bytes, for key lines that carry the right id but a wrong length or tag.
  const std::string id(reinterpret_cast<const char*>(signer.key_id().data()), 8);

  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // "short" is valid Base64 of 10 bytes and fails on length; "trailing blank" fails because the
  // strict decoder stops at the space; "unknown algorithm" has the right length but the tag "ED".
  const std::vector<Case> key_cases = {
      {"empty", "", "invalid public key: expected a comment line and a key line"},
      {"key line only", k[1], "invalid public key: expected a comment line and a key line"},
      {"extra line", key_file + "x\n", "invalid public key: expected a comment line and a key line"},
      {"no comment", join(with(k, 0, "comment: x")), "invalid public key: the first line is not an untrusted comment"},
      {"not Base64", join(with(k, 1, "RW!!")), "invalid public key: the key line is not Base64 of 42 bytes"},
      {"unpadded", join(with(k, 1, k[1].substr(0, k[1].size() - 1))),
       "invalid public key: the key line is not Base64 of 42 bytes"},
      {"short", join(with(k, 1, base64("Ed" + id))), "invalid public key: the key line is not Base64 of 42 bytes"},
      {"trailing blank", join(with(k, 1, k[1] + " ")), "invalid public key: the key line is not Base64 of 42 bytes"},
      {"unknown algorithm", join(with(k, 1, base64("ED" + id + std::string(32, 'k')))),
       "invalid public key: unknown key algorithm"},
  };
  for (const auto& c : key_cases) {
    auto r = vk::minisign::parse_public_key(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    expect_no_markers(r.error());
  }
  // The middle text decodes to a one-line key file and fails the line count; the empty one decodes
  // to an empty text with zero lines.
  for (const std::string& text : {std::string("not base64!"), base64("untrusted comment: x\n"), std::string("")}) {
    EXPECT_FALSE(vk::minisign::parse_public_key_base64(text).ok()) << text;
  }

  // 74 filler bytes give the unknown-algorithm case the right length, so it fails only on its tag.
  const std::string sig_bytes(74, 's');
  // The signature has no final newline, so appending "\n\n" ends line four and adds one empty
  // fifth line; "trusted comment:x" lacks the space the prefix needs.
  const std::vector<Case> sig_cases = {
      {"empty", "", "invalid signature file: expected 4 lines"},
      {"three lines", join({s[0], s[1], s[2]}), "invalid signature file: expected 4 lines"},
      {"five lines", sig + "\n\n", "invalid signature file: expected 4 lines"},
      {"no comment", join(with(s, 0, "# comment")),
       "invalid signature file: the first line is not an untrusted comment"},
      {"not Base64", join(with(s, 1, "@@@@")), "invalid signature file: the second line is not Base64 of 74 bytes"},
      {"unknown algorithm", join(with(s, 1, base64("Ex" + sig_bytes.substr(2)))),
       "invalid signature file: unknown signature algorithm"},
      {"no trusted prefix", join(with(s, 2, "trusted comment:x")),
       "invalid signature file: the third line is not a trusted comment"},
      {"global too short", join(with(s, 3, base64(std::string(63, 'g')))),
       "invalid signature file: the fourth line is not Base64 of 64 bytes"},
  };
  for (const auto& c : sig_cases) {
    auto r = vk::minisign::parse_signature(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    expect_no_markers(r.error());
  }
}

// Base64 as files and manifests carry it: wrapped lines are fine, anything else in it is not.
TEST(Minisign, DecodesBase64PassingOverLineBreaksOnly) {
  const struct {
    const char* text;
    const char* decoded;  // null: refused
  } cases[] = {
      {"dW50cnVzdGVk", "untrusted"},
      {"dW50cnVz\r\ndGVk\n", "untrusted"},
      {" dW50 cnVz\tdGVk ", "untrusted"},
      {"dW50cnVzdA==", "untrust"},
      {"", ""},
      {"dW50cnVzdA", nullptr},  // padding left off
      {"dW50cnVzdGVk!", nullptr},
      {"dW50-nVzdGVk", nullptr},  // the URL-safe alphabet is another form
      {"dW50cnVzdA==dW50", nullptr},
  };
  // Refusals must read exactly "not Base64"; an accepted input is shown as "(decoded)" so the
  // failure message stays readable.
  for (const auto& c : cases) {
    const auto r = vk::minisign::decode_base64(c.text);
    if (c.decoded) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.decoded) << c.text;
    } else {
      EXPECT_EQ(r.ok() ? "(decoded)" : r.error(), "not Base64") << c.text;
    }
  }
}

// Files signed by the minisign tool itself, in its default and its legacy form. (The tool is a Linux
// program here: the Windows build has none to start.)
#ifndef _WIN32
TEST(Minisign, VerifiesTheToolsOwnSignatures) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  // mkdtemp replaces XXXXXX in place with a unique name and creates the directory, so the string
  // must be writable and end in those six characters.
  std::string tmpl = (fs::temp_directory_path() / "vk-minisign-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // Single quotes keep the path one shell word in the commands below.
  const std::string q = "'" + dir.string() + "'";
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Written in binary mode so the tool signs exactly kData's bytes.
  std::ofstream(dir / "update.bin", std::ios::binary) << kData;

  // -W leaves the secret key unencrypted, so no password is asked and the test runs unattended.
  ASSERT_EQ(std::system(("cd " + q + " && minisign -G -W -p key.pub -s key.sec >/dev/null").c_str()), 0);
  // The first command writes the default form with the given trusted comment to
  // update.bin.minisig; -l writes the legacy raw-data form to legacy.minisig.
  ASSERT_EQ(std::system(("cd " + q + " && minisign -S -s key.sec -m update.bin -t 'release 1.0.8' >/dev/null && " +
                         "minisign -S -l -s key.sec -m update.bin -x legacy.minisig >/dev/null")
                            .c_str()),
            0);
  const std::string key = read(dir / "key.pub");
  for (const char* sig_file : {"update.bin.minisig", "legacy.minisig"}) {
    auto r = check(key, read(dir / sig_file), kData);
    EXPECT_TRUE(r.ok()) << sig_file << ": " << r.error();
    // Dropping the first byte of the data must make each signature fail.
    EXPECT_FALSE(check(key, read(dir / sig_file), kData.substr(1)).ok()) << sig_file;
  }
  // The trusted comment given with -t must come back unchanged.
  EXPECT_EQ(vk::minisign::parse_signature(read(dir / "update.bin.minisig"))->trusted_comment, "release 1.0.8");
  fs::remove_all(dir);
}
#endif

}  // namespace
