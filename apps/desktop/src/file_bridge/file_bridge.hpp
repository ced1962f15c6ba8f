// The file bridge: files dragged out of the window (prepared from bytes or from a sidecar resource,
// then dragged by the operating system), files dropped into it, images fetched for the clipboard,
// fetched files saved, folders picked.
//
// Every command here is a task of the run time, safe from any worker; file work, transfers and dialogs
// run on the blocking pool. Results are typed; to_json_* write the answers the front-end gets.
#pragma once

#include "drag_source.hpp"
#include "files.hpp"
#include "names.hpp"

#include <sidecar/state.hpp>

#include <vk/http.hpp>
#include <vk/json.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <webshell/app.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorkel::file_bridge {

struct PreparedDrag {
  std::filesystem::path path;  // <temp>/vorkel-drag/<uuid>/<name>; its folder belongs to the drag alone
};

struct FileBridgeState {
  vk::runtime::AsyncMutex drags_mutex;
  std::map<std::string, PreparedDrag> drags;  // by handle; guarded by drags_mutex

  vk::runtime::AsyncMutex pending_mutex;
  // Front-end request id -> the number its resource request went to the sidecar under; guarded by
  // pending_mutex.
  std::map<std::string, std::uint64_t> pending_resource_requests;

  std::atomic<std::uint64_t> next_sidecar_request_id{1};

  // How long a resource request waits for the sidecar.
  vk::runtime::Clock::duration resource_timeout = std::chrono::seconds(15);
};

std::shared_ptr<FileBridgeState> new_file_bridge_state();

// ---- drag-out ---------------------------------------------------------------------------------

// Writes `source` into a fresh drag folder under `temp_dir` and answers its new handle; null for another kind, a missing
// "bytes" or "address", or a resource the sidecar does not give. Fails with the bare I/O error text.
// Only a handle leaves a folder behind.
vk::runtime::Task<vk::Result<std::optional<std::string>>> file_drag_prepare(
    std::shared_ptr<sidecar::SidecarState> sidecar, std::shared_ptr<FileBridgeState> state,
    std::filesystem::path temp_dir, DragSource source, std::string request_id);

// Gives up the waiting resource request of `request_id`, if any: tells the sidecar, while holding the
// table, so the prepare's own removal waits for the line. The prepare keeps waiting for its reply.
vk::runtime::Task<void> file_drag_cancel(std::shared_ptr<sidecar::SidecarState> sidecar,
                                         std::shared_ptr<FileBridgeState> state, std::string request_id);

// Forgets the handle and deletes its drag folder (errors ignored), holding `drags` meanwhile.
vk::runtime::Task<void> file_drag_release(std::shared_ptr<FileBridgeState> state, std::string handle);

// The operating system's drag of one file, run on the blocking pool; true when it ended in a drop.
using OsFileDrag = std::function<vk::Result<bool>(const std::filesystem::path& path)>;

// False for an unknown handle; otherwise drags a copy of the prepared path (the entry stays, so a
// handle can be dragged again). A drag that fails fails with its error.
vk::runtime::Task<vk::Result<bool>> file_drag_start(std::shared_ptr<FileBridgeState> state, std::string handle,
                                                    OsFileDrag drag);

// ---- dropped files ----------------------------------------------------------------------------

// Caps of a dropped file's content: above them the bytes are [].
inline constexpr std::uint64_t kMaxDroppedFileBytes = 52'428'800;
inline constexpr std::uint64_t kMaxDroppedImageBytes = std::uint64_t{256} << 20;

struct FileEntry {
  std::string path;  // as given
  std::string name;
  bool is_directory = false;
  std::string media_type;  // "" for a folder
  std::vector<std::uint8_t> bytes;
};

// Blocking. One entry per path that names a file or folder (links followed), in order; never fails.
std::vector<FileEntry> collect_dropped_files(const std::vector<std::string>& paths);

// The answer's JSON: [{"path","name","isDirectory","mediaType","bytes":[...]}, ...].
std::string to_json_text(const std::vector<FileEntry>& entries);

// collect_dropped_files on the blocking pool; fails with "Failed to read dropped paths: <why>" only
// when that task does not complete.
vk::runtime::Task<vk::Result<std::vector<FileEntry>>> read_dropped_paths(std::vector<std::string> paths);

// ---- clipboard images, saving, folder picking -------------------------------------------------

// The client settings of these fetches: http and https only, redirects included, at most 10, with a
// connect time-out. `ca_file` is for tests.
vk::http::Settings fetch_settings(std::optional<std::filesystem::path> ca_file = std::nullopt);

struct ClipboardImage {
  std::vector<std::uint8_t> bytes;
  std::string media_type;
};
std::string to_json_text(const ClipboardImage& image);

// The media type of a Content-Type value: the text before the first ";", trimmed, when the value is
// visible ASCII and tabs only; otherwise, or when that is empty, "image/png".
std::string clipboard_media_type(std::optional<std::string_view> content_type);

vk::runtime::Task<vk::Result<ClipboardImage>> clipboard_image_read(std::string url, vk::http::Settings http);

struct SaveRequest {
  std::string url;
  std::string mode;  // "saveAs" asks where; anything else saves into the download folder
  std::optional<std::string> name;
};

// nullopt: the save dialog was cancelled.
using SaveResult = std::optional<std::filesystem::path>;
// {"status":"saved","path":...} or {"status":"cancelled"}.
vk::json::Ordered to_json(const SaveResult& result);

// Fetches the whole body first, then saves it: over the file the save dialog names (through a
// temporary sibling), or under a free name created exclusively in the download folder (without one:
// a private folder in the temporary folder). Once `page_gone` says the asking page went, it stops with
// "the page that asked has gone": no dialog opens and nothing is written.
vk::runtime::Task<vk::Result<SaveResult>> file_save(webshell::AppHandle app, SaveRequest request,
                                                    vk::http::Settings http, std::function<bool()> page_gone = {});

// The folder the user picks, or nullopt when cancelled.
vk::runtime::Task<std::optional<std::filesystem::path>> directory_pick(webshell::AppHandle app);

// Where downloads of a program window go: a free name for `suggested_name` in the download folder,
// created empty and exclusively, so nothing that exists is ever replaced; its name leaves room for the
// engine's temporary suffix. Blocking.
vk::Result<std::filesystem::path> reserve_download_path(const webshell::App& app, const std::string& suggested_name);

}  // namespace vorkel::file_bridge
