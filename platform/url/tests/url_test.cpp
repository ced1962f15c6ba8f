/*
 * Checks vk::url::parse against recorded expectations and against its own output. One test walks a
 * JSON table of cases, each with an input, an optional base, and either an expected error text or
 * the expected value of every web-style accessor. Another checks the typed host-kind, port and
 * opaque-path accessors on a fixed list. The last two parse a case, reparse its href and require
 * the same href back: first over the shared data file, then over randomly spliced variants of its
 * inputs.
 */
#include "vk/url.hpp"

#include "test_data.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using vk::url::HostKind;
using vk::url::parse;

using url_test::load;

// data/node_table.json comes from tests/make_node_table.js (Node's URL class as the oracle): the loopback
// spellings, IPv6 forms, encoded and non-ASCII hosts and ports that the guest guard and the proxy meet.
TEST(Url, AgreesWithNodeTable) {
  auto table = load("node_table.json");
  // The size floor stops an empty or truncated table from passing with nothing checked.
  ASSERT_GT(table["cases"].size(), 50u);
  for (const auto& c : table["cases"]) {
    const auto input = c["input"].get<std::string>();
    SCOPED_TRACE(input);
    std::optional<vk::Result<vk::url::Url>> base;
    if (c.contains("base")) {
      base.emplace(parse(c["base"].get<std::string>()));
      // A base that fails to parse stops the test, since the case would otherwise be checked as a
      // base-less parse.
      ASSERT_TRUE(base->ok());
    }
    // The pointer refers into the optional declared above, so it stays valid for this parse.
    auto u = parse(input, base ? &base->value() : nullptr);
    if (c.contains("error")) {
      ASSERT_FALSE(u.ok()) << u->href();
      EXPECT_EQ(u.error(), c["error"].get<std::string>());
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error();
    // Every successful case in the table must carry all eleven keys compared below.
    EXPECT_EQ(u->href(), c["href"]);
    EXPECT_EQ(u->protocol(), c["protocol"]);
    EXPECT_EQ(u->username(), c["username"]);
    EXPECT_EQ(u->password(), c["password"]);
    EXPECT_EQ(u->host(), c["host"]);
    EXPECT_EQ(u->hostname(), c["hostname"]);
    EXPECT_EQ(u->port(), c["port"]);
    EXPECT_EQ(u->pathname(), c["pathname"]);
    EXPECT_EQ(u->search(), c["search"]);
    EXPECT_EQ(u->hash(), c["hash"]);
    EXPECT_EQ(u->origin(), c["origin"]);
  }
}

// The typed accessors the web API has no counterpart for.
TEST(Url, HostKindPortsAndOpaquePaths) {
  // port is what port_number() must give, which is nullopt when no port was written or the written
  // one is the scheme default; port_or_default falls back to the scheme's default, and is nullopt
  // for schemes without one.
  struct Row {
    const char* input;
    HostKind kind;
    std::optional<uint16_t> port;
    std::optional<uint16_t> port_or_default;
    bool opaque_path;
  };
  // E.g. https with :443 has no port_number because 443 is the https default, while wss with :80
  // keeps 80; a file URL naming localhost comes out with an empty host.
  const Row rows[] = {
      {"http://example.com/", HostKind::domain, std::nullopt, 80, false},
      {"https://0x7f.1:443/", HostKind::ipv4, std::nullopt, 443, false},
      {"ws://[::1]:5173/", HostKind::ipv6, 5173, 5173, false},
      {"wss://h:80/", HostKind::domain, 80, 80, false},
      {"ftp://h/", HostKind::domain, std::nullopt, 21, false},
      {"foo://Host%41:8/", HostKind::opaque, 8, 8, false},
      {"foo:///x", HostKind::empty, std::nullopt, std::nullopt, false},
      {"file://localhost/x", HostKind::empty, std::nullopt, std::nullopt, false},
      {"about:blank", HostKind::none, std::nullopt, std::nullopt, true},
      {"foo:/x", HostKind::none, std::nullopt, std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    auto u = parse(r.input);
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->host_kind(), r.kind);
    EXPECT_EQ(u->port_number(), r.port);
    EXPECT_EQ(u->port_or_default(), r.port_or_default);
    EXPECT_EQ(u->cannot_be_a_base(), r.opaque_path);
  }
  EXPECT_EQ(parse("foo://Host%41:8/")->hostname(), "Host%41");  // opaque hosts keep case and escapes
}

// Ill-formed UTF-8 never reaches the serialization raw: it becomes U+FFFD, as decoding text would.
TEST(Url, IllFormedUtf8) {
  auto u = parse("http://h/a\xFF?\xC3#\xED\xA0\x80");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->href(), "http://h/a%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  // In the host, the same kind of byte is not replaced; it makes the whole parse fail.
  auto host = parse("http://%FF/");
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error(), "invalid international domain name");
}

// Serialization is a fixed point: what parse() writes parses back to the same text.
TEST(Url, HrefRoundTrips) {
  // checked counts only cases that really round-tripped, so the floor at the end catches a data
  // file that no longer loads or no longer matches the filter.
  size_t checked = 0;
  for (const auto& c : load("urltestdata.json")) {
    // Non-object entries are comment strings, and cases expected to fail have nothing to
    // round-trip.
    if (!c.is_object() || c.value("failure", false)) continue;
    std::optional<vk::Result<vk::url::Url>> base;
    if (!c["base"].is_null()) base.emplace(parse(c["base"].get<std::string>()));
    // A case whose base does not parse is skipped, not failed, because this test checks only the
    // round trip.
    if (base && !base->ok()) continue;
    auto u = parse(c["input"].get<std::string>(), base ? &base->value() : nullptr);
    if (!u) continue;
    // The reparse has no base: an href is absolute and must stand alone.
    auto again = parse(u->href());
    ASSERT_TRUE(again.ok()) << u->href() << ": " << again.error();
    EXPECT_EQ(again->href(), u->href());
    ++checked;
  }
  EXPECT_GT(checked, 500u);
}

// The same property on mutated inputs: delimiters, dots, escapes and non-ASCII spliced into known URLs.
TEST(Url, HrefRoundTripsOnMutatedInputs) {
  // Pieces aimed at parser state changes: delimiters, dot segments plain and escaped, brackets,
  // stray percent signs, drive-letter forms and multi-byte UTF-8 sequences.
  static const char* const kPieces[] = {"/", "\\", ".", "..", "%2e", ":", "@", "?", "#", "[", "]", " ",
                                        "%", "%41", "0x", "\xC3\xA9", "\xEF\xBD\xA1", "C:", "|", "//"};
  std::vector<std::string> inputs;
  for (const auto& c : load("urltestdata.json")) {
    // Only base-less inputs are mutated, since each mutant is parsed without a base.
    if (c.is_object() && c["base"].is_null()) inputs.push_back(c["input"].get<std::string>());
  }
  uint32_t seed = 12345;
  // A fixed seed gives the same 20000 mutants on every run, so a failure reproduces; the low 8
  // bits of the state are dropped before each use.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
  size_t checked = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = inputs[next() % inputs.size()];
    for (int edits = 1 + next() % 3; edits > 0; --edits) {
      // at ranges over 0..size inclusive, so a piece can also be appended at the end.
      size_t at = s.empty() ? 0 : next() % (s.size() + 1);
      s.insert(at, kPieces[next() % std::size(kPieces)]);
    }
    auto u = parse(s);
    if (!u) continue;
    auto again = parse(u->href());
    // ASSERT stops at the first mutant that breaks, printing the mutated input, its href and the
    // reparse error.
    ASSERT_TRUE(again.ok()) << s << " -> " << u->href() << ": " << again.error();
    ASSERT_EQ(again->href(), u->href()) << s;
    ++checked;
  }
  // Many mutants fail to parse; at least a quarter must parse for the run to count.
  EXPECT_GT(checked, 5000u);
}

}  // namespace
