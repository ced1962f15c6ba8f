/*
 * Turns an answer from the GitHub release service into the outcome of an update check, and builds
 * the addresses, names and texts around it. github_release_lookup builds an HTTP client, fetches
 * feed_request_url on a blocking thread, and hands the answer to interpret_feed_answer. That
 * function sorts the status, reads one release or a list of them, takes a newer tag and an
 * installer asset, and builds a candidate with both download addresses. Reading checks the whole
 * text with one Scanner pass, then rescans each array item from its own raw slice, reusing one
 * Scanner per level.
 */
#include "release_feed.hpp"

#include <bounds.hpp>

#include <vk/text.hpp>

#include <vk/json_scan.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vorkel::updater {

// The built-in service, site, repository and mirror; the lookup timeout and CA file keep their
// defaults here.
FeedSettings builtin_feed() {
  return FeedSettings{
      .release_api = "https://api.github.com",
      .release_site = "https://github.com",
      .release_repository = "halvorin/vorkel",
      .mirror_base = "https://vorkel-updates.halvorin.com/releases",
  };
}

namespace {

using vk::json::Kind;
using vk::json::Scanner;

constexpr std::string_view kRelease = "struct GitHubRelease";
constexpr std::string_view kAsset = "struct GitHubReleaseAsset";

// Both error builders name the field and the record type, e.g. "missing field `size` in struct
// GitHubReleaseAsset".
vk::Error missing(std::string_view field, std::string_view record) {
  return vk::error("missing field `" + std::string(field) + "` in " + std::string(record));
}

vk::Error wrong_type(std::string_view field, std::string_view expected, std::string_view record) {
  return vk::error("invalid type for `" + std::string(field) + "` in " + std::string(record) + ": expected " +
                   std::string(expected));
}

// A present field of any kind but a JSON string is a type error, not a missing one; the string's
// text comes from vk::json::string_text.
vk::Result<std::string> text_field(const Scanner& object, std::string_view key, std::string_view record) {
  const Scanner::Member* m = object.find(key);
  if (m == nullptr) return missing(key, record);
  if (m->kind != Kind::String) return wrong_type(key, "a string", record);
  return vk::json::string_text(m->value);
}

// Only the literals true and false pass; 0, 1 or "true" are type errors.
vk::Result<bool> bool_field(const Scanner& object, std::string_view key, std::string_view record) {
  const Scanner::Member* m = object.find(key);
  if (m == nullptr) return missing(key, record);
  if (m->kind != Kind::True && m->kind != Kind::False) return wrong_type(key, "a boolean", record);
  return m->kind == Kind::True;
}

// A plain non-negative integer of at most 64 bits (7.0, 1e2 and -1 are not).
std::optional<std::uint64_t> u64_value(std::string_view raw) {
  // "-0" is taken as zero before the digit loop, which would refuse the sign.
  if (raw == "-0") return 0;
  if (raw.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Refuses before the multiply would wrap. With v = 1844674407370955161, a last digit 5 gives
    // exactly UINT64_MAX, while 6 fails because v exceeds (UINT64_MAX - 6) / 10 =
    // 1844674407370955160.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Calls `each` with the raw text of every item of an array that a scan accepted, in order; stops at
// the first error `each` answers.
template <class Each>
vk::Result<void> for_each_item(std::string_view raw, Each each) {
  // Relies on the text having passed a scan already, so brackets balance and strings close. depth
  // counts open brackets, and start marks where the current top-level item began.
  std::size_t depth = 0;
  std::size_t start = std::string_view::npos;
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" inside a string does not end it.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    // An item starts at the first character inside the outer array that is not blank, a comma or
    // the closing bracket. For [1, {"a":2}] that is the 1, then the {.
    if (depth == 1 && start == std::string_view::npos && !space && c != ',' && c != ']') start = i;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // The closing bracket that returns to depth 0 ends the last item. For [] no item was
      // started, so `each` is never called.
      if (--depth == 0 && start != std::string_view::npos) VK_TRY(each(vk::text::trim(raw.substr(start, i - start))));
    } else if (c == ',' && depth == 1) {
      VK_TRY(each(vk::text::trim(raw.substr(start, i - start))));
      start = std::string_view::npos;
    }
  }
  return {};
}

// The caller's scanner is reused for every asset, so its state after the call belongs to this
// item.
vk::Result<GitHubReleaseAsset> asset_from(std::string_view raw, Scanner& scanner) {
  if (auto scanned = scanner.scan(raw); !scanned) return scanned.failure();
  if (scanner.kind() != Kind::Object) return vk::error("invalid type: expected " + std::string(kAsset));
  GitHubReleaseAsset a;
  VK_TRY_ASSIGN(a.name, text_field(scanner, "name", kAsset));
  VK_TRY_ASSIGN(a.browser_download_url, text_field(scanner, "browser_download_url", kAsset));
  const Scanner::Member* size = scanner.find("size");
  if (size == nullptr) return missing("size", kAsset);
  // A number token that is negative, fractional or exponent-form gives no value and is reported as
  // a wrong type, the same as a non-number.
  const auto value = size->kind == Kind::Number ? u64_value(size->value) : std::nullopt;
  if (!value) return wrong_type("size", "u64", kAsset);
  a.size = *value;
  return a;
}

// Every asset is checked; `installers_only` keeps only those choose_installer_asset could take (the
// first named "*-setup.exe" and the first named "*.exe", in order), so a release of many assets
// costs no more than its text.
vk::Result<std::vector<GitHubReleaseAsset>> assets_from(std::string_view raw, Kind kind, bool installers_only = false) {
  // A missing `assets` field is caught by the caller; here any present non-array is refused.
  if (kind != Kind::Array) return wrong_type("assets", "a sequence", kRelease);
  Scanner scanner;
  std::vector<GitHubReleaseAsset> out;
  bool setup = false;
  bool exe = false;
  VK_TRY(for_each_item(raw, [&](std::string_view item) -> vk::Result<void> {
    VK_TRY_ASSIGN(auto a, asset_from(item, scanner));
    if (installers_only) {
      // A "-setup.exe" name also ends in ".exe", so one asset can fill both slots. From a.exe,
      // b-setup.exe, c.exe it keeps a.exe and b-setup.exe and drops c.exe, and
      // choose_installer_asset still picks b-setup.exe.
      const bool first_setup = !setup && a.name.ends_with("-setup.exe");
      const bool first_exe = !exe && a.name.ends_with(".exe");
      setup |= first_setup;
      exe |= first_exe;
      if (!first_setup && !first_exe) return {};
    }
    out.push_back(std::move(a));
    return {};
  }));
  return out;
}

// One release from a scanner that has just scanned its text.
vk::Result<GitHubRelease> release_from(const Scanner& scanner, bool installers_only = false) {
  // Reads the fields in a fixed order, so the first missing or wrong field is the one reported.
  if (scanner.kind() != Kind::Object) return vk::error("invalid type: expected " + std::string(kRelease));
  GitHubRelease r;
  VK_TRY_ASSIGN(r.tag_name, text_field(scanner, "tag_name", kRelease));
  VK_TRY_ASSIGN(r.prerelease, bool_field(scanner, "prerelease", kRelease));
  VK_TRY_ASSIGN(r.draft, bool_field(scanner, "draft", kRelease));
  // A missing or null body leaves r.body empty; only a string fills it.
  if (const Scanner::Member* body = scanner.find("body"); body != nullptr && body->kind != Kind::Null) {
    if (body->kind != Kind::String) return wrong_type("body", "a string or null", kRelease);
    r.body = vk::json::string_text(body->value);
  }
  // assets must be present even when empty, unlike body.
  const Scanner::Member* assets = scanner.find("assets");
  if (assets == nullptr) return missing("assets", kRelease);
  VK_TRY_ASSIGN(r.assets, assets_from(assets->value, assets->kind, installers_only));
  return r;
}

vk::Result<GitHubRelease> read_release(std::string_view json_text, bool installers_only) {
  Scanner scanner;
  if (auto scanned = scanner.scan(json_text); !scanned) return scanned.failure();
  return release_from(scanner, installers_only);
}

vk::Result<std::vector<GitHubRelease>> read_release_list(std::string_view json_text, bool installers_only) {
  Scanner scanner;
  if (auto scanned = scanner.scan(json_text); !scanned) return scanned.failure();
  // The same scanner first checks the whole list, then is rescanned per item. Each item is thus
  // checked twice, and release_from reads the item's own scan.
  if (scanner.kind() != Kind::Array) return vk::error("invalid type: expected a sequence of " + std::string(kRelease));
  std::vector<GitHubRelease> out;
  VK_TRY(for_each_item(json_text, [&](std::string_view item) -> vk::Result<void> {
    if (auto scanned = scanner.scan(item); !scanned) return scanned.failure();
    VK_TRY_ASSIGN(auto r, release_from(scanner, installers_only));
    out.push_back(std::move(r));
    return {};
  }));
  return out;
}

}  // namespace

// A single asset object, read with a scanner of its own.
vk::Result<GitHubReleaseAsset> deserialize_github_release_asset(std::string_view json_text) {
  Scanner scanner;
  return asset_from(json_text, scanner);
}

vk::Result<std::vector<GitHubReleaseAsset>> deserialize_github_asset_list(std::string_view json_text) {
  Scanner scanner;
  if (auto scanned = scanner.scan(json_text); !scanned) return scanned.failure();
  // A top-level non-array gets the release's "assets" type error.
  return assets_from(json_text, scanner.kind());
}

// The whole text is checked in one pass first (grammar, duplicate keys at any depth), then each
// record is read from its own raw text; no tree is built.
vk::Result<GitHubRelease> deserialize_github_release(std::string_view json_text) { return read_release(json_text, false); }

vk::Result<std::vector<GitHubRelease>> deserialize_github_release_list(std::string_view json_text) {
  return read_release_list(json_text, false);
}

// Removes one prefix, either "zyr-v" or "v", after trimming: "zyr-v1.2.0" and " v1.2.0 " both read
// as 1.2.0. A tag equal to or older than the running version, or one that does not parse, gives
// nothing.
std::optional<vk::semver::Version> parse_release_tag(std::string_view tag, const vk::semver::Version& running) {
  std::string_view t = vk::text::trim(tag);
  if (t.size() > 4 && t.starts_with("zyr-v")) {
    t.remove_prefix(5);
  } else if (t.starts_with('v')) {
    t.remove_prefix(1);
  }
  auto v = vk::semver::Version::parse(t);
  if (!v || !(*v > running)) return std::nullopt;
  return std::move(*v);
}

// Whitespace-only notes count as no notes; kept notes lose their outer blanks.
std::optional<std::string> trim_release_notes(const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  std::string_view t = vk::text::trim(*notes);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A "-setup.exe" asset anywhere wins over an earlier plain ".exe"; within each pass the first in
// list order is taken.
const GitHubReleaseAsset* choose_installer_asset(const std::vector<GitHubReleaseAsset>& assets) {
  for (const auto& a : assets) {
    if (a.name.ends_with("-setup.exe")) return &a;
  }
  for (const auto& a : assets) {
    if (a.name.ends_with(".exe")) return &a;
  }
  return nullptr;
}

// Letters, digits and *-._ stay as they are, a blank becomes "+", and every other byte becomes %XY
// in upper-case hex. "My App/x" becomes "My+App%2Fx", since '/' is byte 0x2F.
std::string form_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The release's own address first, then the mirror's version folder with the encoded asset name,
// so the mirror is a second choice.
std::vector<std::string> download_urls(const FeedSettings& feed, const GitHubReleaseAsset& asset,
                                       std::string_view version) {
  return {asset.browser_download_url,
          feed.mirror_base + "/" + std::string(version) + "/" + form_encode(asset.name)};
}

// Only "nightly" selects the nightly manifests; any other channel name gets the latest-release
// pair, site first and mirror second.
std::vector<std::string> release_endpoints(const FeedSettings& feed, std::string_view channel) {
  const std::string site = feed.release_site + "/" + feed.release_repository;
  if (channel == "nightly") {
    return {site + "/releases/download/nightly/latest.json", feed.mirror_base + "/nightly/latest.json"};
  }
  return {site + "/releases/latest/download/latest.json", feed.mirror_base + "/latest/latest.json"};
}

std::string user_agent(const vk::semver::Version& running) { return "Vorkel-Desktop/" + running.to_string(); }

// Linear search of the table, e.g. 404 gives "404 Not Found"; a code outside it gives "<code>
// <unknown status code>".
std::string status_text(long code) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, phrase] : kPhrases) {
    if (c == code) return std::to_string(code) + " " + std::string(phrase);
  }
  return std::to_string(code) + " <unknown status code>";
}

// The nightly channel lists up to ten releases so that a prerelease can be found; every other
// channel asks for the latest release alone.
std::string feed_request_url(const FeedSettings& feed, std::string_view channel) {
  const std::string base = feed.release_api + "/repos/" + feed.release_repository;
  return channel == "nightly" ? base + "/releases?per_page=10" : base + "/releases/latest";
}

CheckOutcome interpret_feed_answer(const FeedSettings& feed, std::string_view channel, const vk::http::Outcome& answer,
                                   const vk::semver::Version& running) {
  const bool nightly = channel == "nightly";
  const std::string what = nightly ? "GitHub releases" : "GitHub latest release";
  // A head counts as arrived when a status came back, unless the error says the request went
  // unanswered. A body error after a status still has its code judged first.
  const bool head_arrived = answer.response.status != 0 && (!answer.error || !answer.error->unanswered());
  if (!head_arrived) {
    return CheckFailure{what + " request failed: " + (answer.error ? answer.error->message : "no answer")};
  }
  const long code = answer.response.status;
  // On a non-nightly channel a 404 means no update rather than a failure.
  if (!nightly && code == 404) return NoUpdate{};
  if (code < 200 || code > 299) return CheckFailure{what + " HTTP " + status_text(code)};
  // The body limit is checked only after a 2xx status, so an oversized error page still reports
  // its status code.
  if (answer.error && answer.error->too_large) {
    return CheckFailure{what + " answer is larger than " + std::to_string(webshell::updater::kMaxFeedLookupBody) +
                        " bytes"};
  }
  if (answer.error) return CheckFailure{what + " parse failed: " + answer.error->message};

  GitHubRelease release;
  if (nightly) {
    // installers_only keeps each release's asset list down to the two candidates
    // choose_installer_asset can take.
    auto list = read_release_list(answer.response.body, true);
    if (!list) return CheckFailure{what + " parse failed: " + list.error()};
    // Nightly takes the first non-draft prerelease in the order the service lists them, even if a
    // later one is newer.
    auto it = std::find_if(list->begin(), list->end(), [](const GitHubRelease& r) { return !r.draft && r.prerelease; });
    if (it == list->end()) return NoUpdate{};
    release = std::move(*it);
  } else {
    auto one = read_release(answer.response.body, true);
    if (!one) return CheckFailure{what + " parse failed: " + one.error()};
    // A draft gives no update; this path does not look at the prerelease flag.
    if (one->draft) return NoUpdate{};
    release = std::move(*one);
  }

  // A release whose tag is not newer than the running version gives NoUpdate, not a failure.
  auto version = parse_release_tag(release.tag_name, running);
  if (!version) return NoUpdate{};
  const GitHubReleaseAsset* asset = choose_installer_asset(release.assets);
  if (asset == nullptr) return CheckFailure{"No matching installer asset found in GitHub Release"};
  // Refused here, before a byte of it is fetched: a download past the bound could never complete.
  if (asset->size > webshell::updater::kMaxUnsizedDownload) {
    return CheckFailure{"Download larger than " + std::to_string(webshell::updater::kMaxUnsizedDownload) +
                        " bytes: the release names " + std::to_string(asset->size)};
  }
  FeedCandidate c;
  // The version text is the parsed one, without any tag prefix, and it also names the mirror
  // folder in the URLs.
  c.version = version->to_string();
  c.urls = download_urls(feed, *asset, c.version);
  c.asset_name = asset->name;
  c.notes = trim_release_notes(release.body);
  c.size = asset->size;
  return UpdateCandidate(std::move(c));
}

vk::runtime::Task<CheckOutcome> github_release_lookup(const FeedSettings& feed, std::string channel,
                                                      vk::semver::Version running) {
  // A new client for each lookup, with the feed's timeout and CA file and a body bound equal to
  // the limit reported above.
  vk::http::Settings settings;
  settings.user_agent = user_agent(running);
  settings.total_timeout = feed.lookup_timeout;
  settings.ca_file = feed.ca_file;
  settings.max_body = webshell::updater::kMaxFeedLookupBody;
  auto client = vk::http::Client::make(std::move(settings));
  if (!client) co_return CheckFailure{"HTTP client build failed: " + client.error()};
  const std::string url = feed_request_url(feed, channel);
  // The request runs on a blocking thread so the runtime's workers are not held during network
  // waits. The lambda holds client and url by reference, which the co_await keeps alive. feed is
  // also held by reference across it, so the caller's FeedSettings must outlive the task.
  auto answer = co_await vk::runtime::run_blocking([&client, &url] { return client->get(url); });
  co_return interpret_feed_answer(feed, channel, answer, running);
}

}  // namespace vorkel::updater
