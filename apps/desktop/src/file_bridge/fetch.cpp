/*
 * Fetches a URL for two commands, a clipboard image and a file save, and turns their results into
 * the front-end's answers. Each fetch makes its own client from the given settings, runs the
 * blocking GET on the blocking pool and sorts failures, in order, into a request that got no
 * answer, a status outside 2xx and a body cut short, each worded with the command's own texts. A
 * save then writes the body over the file the save dialog names, or under a free name in the
 * download folder, checking between the slow steps whether the asking page went.
 * reserve_download_path uses the same folder choice.
 */
#include "file_bridge.hpp"

#include <vk/private_folder.hpp>
#include <vk/text.hpp>

#include <exception>

namespace vorkel::file_bridge {
namespace {

namespace fs = std::filesystem;
using vk::runtime::Task;

// The texts of one command's fetch failures.
struct FetchTexts {
  const char* fetch;  // sending failed, or the status is not 2xx
  const char* read;   // the body did not arrive whole
};
constexpr FetchTexts kClipboardTexts{"Failed to fetch clipboard image: ", "Failed to read clipboard image bytes: "};
constexpr FetchTexts kSaveTexts{"Failed to fetch file for save: ", "Failed to read file bytes: "};

// A code for which reason_phrase answers empty text, such as 599, reads "599 <unknown status
// code>".
std::string status_text(long status) {
  const std::string_view reason = vk::http::reason_phrase(status);
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// One GET with a client made for this call; the whole body, or the command's failure text.
Task<vk::Result<vk::http::Response>> fetch(const std::string& url, const vk::http::Settings& settings,
                                           const FetchTexts& texts) {
  auto client = vk::http::Client::make(settings);
  if (!client) co_return vk::prefixed(texts.fetch, client.failure());
  // The lambda captures by reference; the coroutine frame keeps client and url alive until this
  // await ends.
  vk::http::Outcome got = co_await vk::runtime::run_blocking([&] { return client->get(url); });
  if (got.error && got.error->unanswered()) co_return vk::Error{texts.fetch + got.error->message, got.error->kind};
  if (got.response.status < 200 || got.response.status > 299)
    co_return vk::Error{std::string(texts.fetch) + "HTTP " + status_text(got.response.status)};
  // Only a 2xx answer whose body broke off reaches here; its error gets the read text and, unlike
  // the unanswered case, no error kind.
  if (got.error) co_return vk::Error{texts.read + got.error->message};
  co_return std::move(got.response);
}

std::vector<std::uint8_t> bytes_of(const std::string& body) { return {body.begin(), body.end()}; }

// A view without a copy: it is valid only while `body` lives, which in file_save is the whole
// coroutine.
Bytes span_of(const std::string& body) { return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}; }

// The download folder, or without one a folder of ours in the temporary folder: that one is shared
// with other users, so it is private to this user.
vk::Result<fs::path> download_folder(const webshell::App& app) {
  if (auto downloads = app.path(webshell::BaseDir::Download)) {
    std::error_code ignored;
    fs::create_directories(*downloads, ignored);  // a failure shows when the file is written
    return *downloads;
  }
  // Without a download folder, a temporary folder that cannot be found fails the whole save.
  VK_TRY_ASSIGN(const fs::path temp, app.path(webshell::BaseDir::Temp));
  std::error_code ignored;
  fs::create_directories(temp, ignored);
  const fs::path folder = temp / "vorkel-downloads";
  VK_TRY(vk::text::make_private_folder(folder));
  return folder;
}

}  // namespace

vk::http::Settings fetch_settings(std::optional<fs::path> ca_file) {
  vk::http::Settings s;
  s.protocols = "http,https";
  s.max_redirects = 10;
  s.ca_file = std::move(ca_file);
  return s;
}

std::string clipboard_media_type(std::optional<std::string_view> content_type) {
  constexpr std::string_view kDefault = "image/png";
  if (!content_type) return std::string(kDefault);
  for (char c : *content_type) {
    const auto u = static_cast<unsigned char>(c);
    // The check covers the whole value, parameters included: a control byte or non-ASCII byte
    // anywhere falls back to image/png.
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return std::string(kDefault);
  }
  // With no ";", find answers npos and substr keeps the whole value; "image/jpeg ; q=1" gives
  // "image/jpeg".
  const std::string_view type = vk::text::trim(content_type->substr(0, content_type->find(';')));
  return std::string(type.empty() ? kDefault : type);
}

std::string to_json_text(const ClipboardImage& image) {
  std::string out;
  // Four characters per byte fit a number of up to three digits and its comma; 64 covers the keys
  // and media type.
  out.reserve(4 * image.bytes.size() + 64);
  vk::json::ObjectWriter w(out);
  w.bytes("bytes", image.bytes).value("mediaType", vk::json::Value(image.media_type));
  w.finish();
  return out;
}

Task<vk::Result<ClipboardImage>> clipboard_image_read(std::string url, vk::http::Settings http) {
  VK_CO_TRY_ASSIGN(const vk::http::Response response, co_await fetch(url, http, kClipboardTexts));
  co_return ClipboardImage{bytes_of(response.body), clipboard_media_type(response.header("Content-Type"))};
}

vk::json::Ordered to_json(const SaveResult& result) {
  vk::json::Ordered out;
  if (result) {
    out["status"] = "saved";
    out["path"] = vk::text::path_utf8(*result);
  } else {
    out["status"] = "cancelled";
  }
  return out;
}

Task<vk::Result<SaveResult>> file_save(webshell::AppHandle app, SaveRequest request, vk::http::Settings http,
                                      std::function<bool()> page_gone) {
  // Captured by reference; an empty `page_gone` means the page never counts as gone.
  const auto gone = [&] { return page_gone && page_gone(); };
  VK_CO_TRY_ASSIGN(const vk::http::Response response, co_await fetch(request.url, http, kSaveTexts));
  // Checked after the fetch, which may take long, so no dialog opens for a page that went
  // meanwhile.
  if (gone()) co_return vk::error(webshell::page_gone_text());
  const std::string name = sanitize_file_name(request.name, "download");
  if (request.mode == "saveAs") {
    auto chosen = co_await vk::runtime::run_blocking(
        [&] { return app->dialogs().save_file(webshell::SaveDialog{name}); });
    // A cancelled dialog is no error: the empty SaveResult becomes {"status":"cancelled"}.
    if (!chosen) co_return SaveResult{};
    // Checked again because the dialog may stay open for any length of time.
    if (gone()) co_return vk::error(webshell::page_gone_text());
    VK_CO_TRY(co_await vk::runtime::run_blocking([&] { return replace_file(*chosen, span_of(response.body)); }));
    co_return SaveResult{*chosen};
  }
  co_return co_await vk::runtime::run_blocking([&]() -> vk::Result<SaveResult> {
    VK_TRY_ASSIGN(const fs::path folder, download_folder(*app));
    VK_TRY_ASSIGN(fs::path path, save_unique_file(folder, name, span_of(response.body)));
    return SaveResult{std::move(path)};
  });
}

Task<std::optional<fs::path>> directory_pick(webshell::AppHandle app) {
  co_return co_await vk::runtime::run_blocking([&] { return app->dialogs().pick_folder(); });
}

vk::Result<fs::path> reserve_download_path(const webshell::App& app, const std::string& suggested_name) {
  VK_TRY_ASSIGN(const fs::path folder, download_folder(app));
  // Created with no bytes; `room` keeps that many bytes of the name budget free for the engine's
  // temporary suffix.
  return save_unique_file(folder, sanitize_file_name(suggested_name, "download"), {},
                          webshell::kDownloadTemporarySuffixBytes);
}

}  // namespace vorkel::file_bridge
