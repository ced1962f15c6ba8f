// Runs the web platform's shared URL test data. Cases we knowingly do not pass are listed with their
// reason in data/known_failures.json; an unlisted failure fails the test, and so does a listed case
// that starts passing (the list must shrink with the code).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "vk/url.hpp"
#include "test_data.hpp"

namespace {

using nlohmann::json;

using url_test::load;

// Key that ties a live case to a known_failures.json entry: the file name, the input dumped as
// JSON text so escapes are kept, then the base only when present and non-null. Known entries are
// keyed with the same function, so both sides match.
std::string case_id(const std::string& file, const json& c) {
  std::string id = file + " " + json(c["input"]).dump();
  if (c.contains("base") && !c["base"].is_null()) id += " base " + c["base"].dump();
  return id;
}

// Returns "" when the parse matches the expectation, else what differed.
std::string check_url_case(const json& c) {
  std::optional<vk::Result<vk::url::Url>> base;
  if (c.contains("base") && !c["base"].is_null()) {
    base.emplace(vk::url::parse(c["base"].get<std::string>()));
  }
  // If the base fails, the case gets a failed parse with the text "base failed": a case expecting
  // failure then passes, and any other reports it.
  auto parsed = (base && !base->ok()) ? vk::Result<vk::url::Url>(vk::Error{"base failed"})
                                      : vk::url::parse(c["input"].get<std::string>(),
                                                       base ? &base->value() : nullptr);
  if (c.value("failure", false)) {
    return parsed ? "expected failure, got " + parsed->href() : "";
  }
  if (!parsed) return "failed: " + parsed.error();
  const auto& u = *parsed;
  const std::map<std::string, std::string> got = {
      {"href", u.href()},         {"protocol", u.protocol()}, {"username", u.username()},
      {"password", u.password()}, {"host", u.host()},         {"hostname", u.hostname()},
      {"port", u.port()},         {"pathname", u.pathname()}, {"search", u.search()},
      {"hash", u.hash()},         {"origin", u.origin()},
  };
  // Only keys the case lists are compared, in the map's alphabetical order, and the first mismatch
  // is returned.
  for (const auto& [key, value] : got) {
    if (c.contains(key) && c[key].get<std::string>() != value) {
      return key + ": got " + json(value).dump() + ", expected " + c[key].dump();
    }
  }
  return "";
}

std::string check_toascii_case(const json& c) {
  // Each host is run through a full https URL. Host and hostname must both equal the expected
  // ASCII form and the path must stay /x, which catches text that escaped the host; a null output
  // means the host must be refused.
  auto parsed = vk::url::parse("https://" + c["input"].get<std::string>() + "/x");
  if (c["output"].is_null()) return parsed ? "expected failure, got " + parsed->href() : "";
  if (!parsed) return "failed: " + parsed.error();
  auto want = c["output"].get<std::string>();
  if (parsed->host() != want || parsed->hostname() != want || parsed->pathname() != "/x") {
    return "got host " + json(parsed->host()).dump();
  }
  return "";
}

TEST(UrlWpt, SharedTestDataPassesExceptListedCases) {
  std::set<std::string> known;
  for (const auto& k : load("known_failures.json")) {
    known.insert(case_id(k["file"].get<std::string>(), k));
    // An entry without a reason is flagged, but it is still honoured as known.
    EXPECT_FALSE(k.value("reason", "").empty()) << "known failure without a reason: " << k.dump();
  }

  size_t cases = 0;
  std::set<std::string> failing;
  // failing collects every failing case, listed or not, for the stale-entry check at the end.
  auto run = [&](const std::string& file, auto check) {
    for (const auto& c : load(file)) {
      if (!c.is_object()) continue;  // comment strings
      ++cases;
      std::string id = case_id(file, c);
      std::string problem = check(c);
      if (!problem.empty()) {
        failing.insert(id);
        if (!known.count(id)) ADD_FAILURE() << id << ": " << problem;
      }
    }
  };
  run("urltestdata.json", check_url_case);
  run("toascii.json", check_toascii_case);

  // The floor catches data files that failed to load or held fewer cases than expected.
  EXPECT_GT(cases, 900u);
  for (const auto& id : known) {
    EXPECT_TRUE(failing.count(id)) << id << " is listed as a known failure but passes now; remove it";
  }
}

}  // namespace
