#include "release_feed.hpp"

#include <bounds.hpp>

#include <vk/text.hpp>

#include <algorithm>
#include <utility>

namespace vorkel::updater {

FeedSettings builtin_feed() {
  return FeedSettings{
      .release_api = "https://api.github.com",
      .release_site = "https://github.com",
      .release_repository = "halvorin/vorkel",
      .mirror_base = "https://vorkel-updates.halvorin.com/releases",
  };
}

namespace {

using vk::json::Value;

constexpr std::string_view kRelease = "struct GitHubRelease";
constexpr std::string_view kAsset = "struct GitHubReleaseAsset";

vk::Error missing(std::string_view field, std::string_view record) {
  return vk::error("missing field `" + std::string(field) + "` in " + std::string(record));
}

vk::Error wrong_type(std::string_view field, std::string_view expected, std::string_view record) {
  return vk::error("invalid type for `" + std::string(field) + "` in " + std::string(record) + ": expected " +
                   std::string(expected));
}

const Value* field(const Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

vk::Result<std::string> text_field(const Value& object, std::string_view key, std::string_view record) {
  const Value* v = field(object, key);
  if (v == nullptr) return missing(key, record);
  if (!v->is_string()) return wrong_type(key, "a string", record);
  return v->get<std::string>();
}

vk::Result<bool> bool_field(const Value& object, std::string_view key, std::string_view record) {
  const Value* v = field(object, key);
  if (v == nullptr) return missing(key, record);
  if (!v->is_boolean()) return wrong_type(key, "a boolean", record);
  return v->get<bool>();
}

vk::Result<GitHubRelease> release_from(const Value& v) {
  if (!v.is_object()) return vk::error("invalid type: expected " + std::string(kRelease));
  GitHubRelease r;
  VK_TRY_ASSIGN(r.tag_name, text_field(v, "tag_name", kRelease));
  VK_TRY_ASSIGN(r.prerelease, bool_field(v, "prerelease", kRelease));
  VK_TRY_ASSIGN(r.draft, bool_field(v, "draft", kRelease));
  if (const Value* body = field(v, "body"); body != nullptr && !body->is_null()) {
    if (!body->is_string()) return wrong_type("body", "a string or null", kRelease);
    r.body = body->get<std::string>();
  }
  const Value* assets = field(v, "assets");
  if (assets == nullptr) return missing("assets", kRelease);
  VK_TRY_ASSIGN(r.assets, deserialize_github_asset_list(*assets));
  return r;
}

}  // namespace

vk::Result<GitHubReleaseAsset> deserialize_github_release_asset(const Value& v) {
  if (!v.is_object()) return vk::error("invalid type: expected " + std::string(kAsset));
  GitHubReleaseAsset a;
  VK_TRY_ASSIGN(a.name, text_field(v, "name", kAsset));
  VK_TRY_ASSIGN(a.browser_download_url, text_field(v, "browser_download_url", kAsset));
  const Value* size = field(v, "size");
  if (size == nullptr) return missing("size", kAsset);
  // The strict reader keeps 7.0 and 1e2 as floats, so only plain non-negative integers pass.
  if (size->is_number_unsigned()) {
    a.size = size->get<std::uint64_t>();
  } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
    a.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
  } else {
    return wrong_type("size", "u64", kAsset);
  }
  return a;
}

vk::Result<std::vector<GitHubReleaseAsset>> deserialize_github_asset_list(const Value& v) {
  if (!v.is_array()) return wrong_type("assets", "a sequence", kRelease);
  std::vector<GitHubReleaseAsset> out;
  out.reserve(v.size());
  for (const Value& item : v) {
    VK_TRY_ASSIGN(auto a, deserialize_github_release_asset(item));
    out.push_back(std::move(a));
  }
  return out;
}

vk::Result<GitHubRelease> deserialize_github_release(std::string_view json_text) {
  VK_TRY_ASSIGN(auto v, vk::json::parse_strict(json_text));
  return release_from(v);
}

vk::Result<std::vector<GitHubRelease>> deserialize_github_release_list(std::string_view json_text) {
  VK_TRY_ASSIGN(auto v, vk::json::parse_strict(json_text));
  if (!v.is_array()) return vk::error("invalid type: expected a sequence of " + std::string(kRelease));
  std::vector<GitHubRelease> out;
  out.reserve(v.size());
  for (const Value& item : v) {
    VK_TRY_ASSIGN(auto r, release_from(item));
    out.push_back(std::move(r));
  }
  return out;
}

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

std::optional<std::string> trim_release_notes(const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  std::string_view t = vk::text::trim(*notes);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

const GitHubReleaseAsset* choose_installer_asset(const std::vector<GitHubReleaseAsset>& assets) {
  for (const auto& a : assets) {
    if (a.name.ends_with("-setup.exe")) return &a;
  }
  for (const auto& a : assets) {
    if (a.name.ends_with(".exe")) return &a;
  }
  return nullptr;
}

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

std::vector<std::string> download_urls(const FeedSettings& feed, const GitHubReleaseAsset& asset,
                                       std::string_view version) {
  return {asset.browser_download_url,
          feed.mirror_base + "/" + std::string(version) + "/" + form_encode(asset.name)};
}

std::vector<std::string> release_endpoints(const FeedSettings& feed, std::string_view channel) {
  const std::string site = feed.release_site + "/" + feed.release_repository;
  if (channel == "nightly") {
    return {site + "/releases/download/nightly/latest.json", feed.mirror_base + "/nightly/latest.json"};
  }
  return {site + "/releases/latest/download/latest.json", feed.mirror_base + "/latest/latest.json"};
}

std::string user_agent(const vk::semver::Version& running) { return "Vorkel-Desktop/" + running.to_string(); }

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

std::string feed_request_url(const FeedSettings& feed, std::string_view channel) {
  const std::string base = feed.release_api + "/repos/" + feed.release_repository;
  return channel == "nightly" ? base + "/releases?per_page=10" : base + "/releases/latest";
}

CheckOutcome interpret_feed_answer(const FeedSettings& feed, std::string_view channel, const vk::http::Outcome& answer,
                                   const vk::semver::Version& running) {
  const bool nightly = channel == "nightly";
  const std::string what = nightly ? "GitHub releases" : "GitHub latest release";
  const bool head_arrived = answer.response.status != 0 && (!answer.error || answer.error->kind != vk::http::Failure::request);
  if (!head_arrived) {
    return CheckFailure{what + " request failed: " + (answer.error ? answer.error->message : "no answer")};
  }
  const long code = answer.response.status;
  if (!nightly && code == 404) return NoUpdate{};
  if (code < 200 || code > 299) return CheckFailure{what + " HTTP " + status_text(code)};
  if (answer.error && answer.error->kind == vk::http::Failure::too_large) {
    return CheckFailure{what + " answer is larger than " + std::to_string(webshell::updater::kMaxFeedLookupBody) +
                        " bytes"};
  }
  if (answer.error) return CheckFailure{what + " parse failed: " + answer.error->message};

  GitHubRelease release;
  if (nightly) {
    auto list = deserialize_github_release_list(answer.response.body);
    if (!list) return CheckFailure{what + " parse failed: " + list.error()};
    auto it = std::find_if(list->begin(), list->end(), [](const GitHubRelease& r) { return !r.draft && r.prerelease; });
    if (it == list->end()) return NoUpdate{};
    release = std::move(*it);
  } else {
    auto one = deserialize_github_release(answer.response.body);
    if (!one) return CheckFailure{what + " parse failed: " + one.error()};
    if (one->draft) return NoUpdate{};
    release = std::move(*one);
  }

  auto version = parse_release_tag(release.tag_name, running);
  if (!version) return NoUpdate{};
  const GitHubReleaseAsset* asset = choose_installer_asset(release.assets);
  if (asset == nullptr) return CheckFailure{"No matching installer asset found in GitHub Release"};
  FeedCandidate c;
  c.version = version->to_string();
  c.urls = download_urls(feed, *asset, c.version);
  c.asset_name = asset->name;
  c.notes = trim_release_notes(release.body);
  c.size = asset->size;
  return UpdateCandidate(std::move(c));
}

vk::runtime::Task<CheckOutcome> github_release_lookup(const FeedSettings& feed, std::string channel,
                                                      vk::semver::Version running) {
  vk::http::Settings settings;
  settings.user_agent = user_agent(running);
  settings.total_timeout = feed.lookup_timeout;
  settings.ca_file = feed.ca_file;
  settings.max_body = webshell::updater::kMaxFeedLookupBody;
  auto client = vk::http::Client::make(std::move(settings));
  if (!client) co_return CheckFailure{"HTTP client build failed: " + client.error()};
  const std::string url = feed_request_url(feed, channel);
  auto answer = co_await vk::runtime::run_blocking([&client, &url] { return client->get(url); });
  co_return interpret_feed_answer(feed, channel, answer, running);
}

}  // namespace vorkel::updater
