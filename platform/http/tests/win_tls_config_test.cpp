// A configuration file planted where the TLS library looks for one by default (a folder that, on
// Windows, others may be able to create) is never read: not by the HTTP client's start, not by curl's
// own, not by the test servers. The planted file leaves no algorithm to fetch, so had it been read no
// digest, key or TLS connection would work.
#include <vk/http.hpp>
#include <vk/testing/steps.hpp>
#include <vk/text.hpp>

#include "test_server.hpp"

#include <gtest/gtest.h>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

const char* const kConfiguration = R"(openssl_conf = planted_init
[planted_init]
alg_section = planted_algorithms
[planted_algorithms]
default_properties = fips=yes
)";

// The folder the library has built in, from its own description: OPENSSLDIR: "<folder>".
fs::path library_folder() {
  const std::string described = OpenSSL_version(OPENSSL_DIR);
  const auto open = described.find('"');
  const auto close = described.rfind('"');
  if (open == std::string::npos || close <= open) return {};
  return vk::text::utf8_path(described.substr(open + 1, close - open - 1));
}

// Plants the file, and takes it away again with any folder made for it.
class Planted {
 public:
  explicit Planted(const fs::path& file) : file_(file) {
    for (fs::path p = file.parent_path(); !p.empty() && !fs::exists(p); p = p.parent_path()) {
      outermost_made_ = p;
      if (p == p.parent_path()) break;
    }
    fs::create_directories(file.parent_path());
    vk::testing::write_file(file, kConfiguration);
  }
  ~Planted() {
    std::error_code ignored;
    fs::remove(file_, ignored);
    if (!outermost_made_.empty()) fs::remove_all(outermost_made_, ignored);
  }

 private:
  fs::path file_;
  fs::path outermost_made_;
};

bool sha256_fetches(OSSL_LIB_CTX* ctx) {
  EVP_MD* md = EVP_MD_fetch(ctx, "SHA256", nullptr);
  EVP_MD_free(md);
  return md != nullptr;
}

TEST(TlsConfiguration, AFilePlantedWhereTheLibraryLooksIsNotRead) {
  ::SetEnvironmentVariableW(L"OPENSSL_CONF", nullptr);
  _wputenv(L"OPENSSL_CONF=");
  const fs::path folder = library_folder();
  ASSERT_FALSE(folder.empty()) << OpenSSL_version(OPENSSL_DIR);
  const fs::path file = folder / "openssl.cnf";
  // The very file the library would read by default.
  const std::unique_ptr<char, void (*)(void*)> default_file(CONF_get1_default_config_file(),
                                                            [](void* p) { OPENSSL_free(p); });
  ASSERT_TRUE(default_file);
  EXPECT_EQ(fs::path(vk::text::utf8_path(default_file.get())), file);
  const Planted planted(file);

  // The program's first use of TLS, then the test's servers, then a transfer over TLS.
  ASSERT_TRUE(vk::http::Client::make({}));
  ASSERT_TRUE(sha256_fetches(nullptr)) << "the planted configuration was read";
  vk::http::testing::TestCa ca;
  vk::http::testing::TestServer server(&ca);
  server.route("/x", vk::http::testing::Reply{.body = "over TLS"});
  auto client = vk::http::Client::make({.ca_file = ca.ca_file()});
  ASSERT_TRUE(client) << client.error();
  const auto got = client->get(server.url("/x"));
  EXPECT_TRUE(got.ok()) << got.error->message;
  EXPECT_EQ(got.response.body, "over TLS");

  // The file does what it says where it is loaded on purpose.
  const std::unique_ptr<OSSL_LIB_CTX, void (*)(OSSL_LIB_CTX*)> on_purpose(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
  ASSERT_TRUE(on_purpose);
  ASSERT_EQ(OSSL_LIB_CTX_load_config(on_purpose.get(), vk::text::path_utf8(file).c_str()), 1);
  EXPECT_FALSE(sha256_fetches(on_purpose.get()));
}

}  // namespace
