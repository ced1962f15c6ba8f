/*
 * Turns a page's drag source into a temporary file and tracks it until the drag is released.
 * file_drag_prepare takes content from the source's bytes or, for a resource, asks the sidecar for
 * a file path under a request id that file_drag_cancel can use to cancel that sidecar request; it
 * then writes or copies into a new per-drag folder and records the file under a fresh UUID handle.
 * file_drag_start runs the OS drag on that file, and file_drag_release forgets the handle and
 * deletes its folder. pending_mutex guards the request-id map, drags_mutex the handle map.
 */
#include "file_bridge.hpp"

#include <sidecar/sidecar.hpp>

#include <vk/random.hpp>
#include <vk/text.hpp>

#include <exception>

namespace vorkel::file_bridge {
namespace {

namespace fs = std::filesystem;
using vk::runtime::Task;

// nullopt unless `source` is an object whose member `key` is a string.
std::optional<std::string> text_member(const vk::json::Value& source, const char* key) {
  if (!source.is_object()) return std::nullopt;
  auto it = source.find(key);
  if (it == source.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The file the sidecar names for `address`, waiting under `request_id`; nullopt when it names none.
Task<std::optional<fs::path>> resource_file(const std::shared_ptr<sidecar::SidecarState>& sidecar,
                                           const std::shared_ptr<FileBridgeState>& state,
                                           const std::string& request_id, const std::string& address) {
  // Each call draws a fresh sidecar number; the page's request id maps to it so a cancel by
  // request id can reach the sidecar.
  const std::uint64_t number = state->next_sidecar_request_id.fetch_add(1);
  {
    auto guard = co_await state->pending_mutex.lock();
    // A second prepare under the same id replaces the number, so a later cancel reaches only the
    // newer request.
    state->pending_resource_requests.insert_or_assign(request_id, number);
  }
  auto reply = co_await sidecar::sidecar_file_drag_resource(sidecar, number, address, state->resource_timeout);
  {
    // By id, not number: of two prepares under one id, whichever ends first removes it for both.
    auto guard = co_await state->pending_mutex.lock();
    state->pending_resource_requests.erase(request_id);
  }
  // The reply's error is not shown: the front-end only learns that there is no file.
  if (!reply.resource || !reply.resource->is_object()) co_return std::nullopt;
  auto path = text_member(*reply.resource, "path");
  if (!path) co_return std::nullopt;
  // The path text is read as UTF-8.
  co_return vk::text::utf8_path(*path);
}

}  // namespace

std::shared_ptr<FileBridgeState> new_file_bridge_state() { return std::make_shared<FileBridgeState>(); }

Task<vk::Result<std::optional<std::string>>> file_drag_prepare(std::shared_ptr<sidecar::SidecarState> sidecar,
                                                               std::shared_ptr<FileBridgeState> state,
                                                               fs::path temp_dir, DragSource source,
                                                               std::string request_id) {
  const std::string& kind = source.kind;
  const std::string name = sanitize_file_name(source.name, "file");

  // The per-drag folder is made only once there is content for it, so a null answer leaves nothing;
  // a failed write or copy takes its folder away again.
  std::optional<fs::path> copy_from;
  std::vector<std::uint8_t> bytes;
  if (kind == "bytes") {
    // With no bytes there is no content, so the answer is null and no folder is made.
    if (!source.bytes) co_return std::nullopt;
    bytes = std::move(*source.bytes);
  } else if (kind == "resource") {
    if (!source.address) co_return std::nullopt;
    copy_from = co_await resource_file(sidecar, state, request_id, *source.address);
    if (!copy_from) co_return std::nullopt;
  } else {
    // Any other kind, including "" from an unreadable source, answers null.
    co_return std::nullopt;
  }

  // One blocking step makes the folder, shortens the name to fit that folder's budget, then copies
  // or writes; only one of copy_from and bytes carries content.
  auto made = co_await vk::runtime::run_blocking([&]() -> vk::Result<fs::path> {
    VK_TRY_ASSIGN(const fs::path folder, make_drag_folder(temp_dir));
    const fs::path file = folder / vk::text::utf8_path(shorten_file_name(name, file_name_budget(folder)));
    auto written = copy_from ? copy_new_file(*copy_from, file) : write_new_file(file, bytes);
    if (!written) {
      std::error_code ignored;
      // Removal errors are ignored; the write or copy error is what gets returned.
      fs::remove_all(folder, ignored);
      return written.failure();
    }
    return file;
  });
  VK_CO_TRY_ASSIGN(const fs::path target, made);

  // A handle is recorded only after its file exists, so each entry in drags names a written file.
  std::string handle = vk::text::uuid_v4();
  auto guard = co_await state->drags_mutex.lock();
  state->drags.insert_or_assign(handle, PreparedDrag{target});
  co_return std::optional<std::string>(std::move(handle));
}

Task<void> file_drag_cancel(std::shared_ptr<sidecar::SidecarState> sidecar, std::shared_ptr<FileBridgeState> state,
                            std::string request_id) {
  // The lock is held through the sidecar cancel call.
  auto guard = co_await state->pending_mutex.lock();
  auto it = state->pending_resource_requests.find(request_id);
  // An unknown id, or one whose prepare already finished and removed it, has nothing to cancel.
  if (it == state->pending_resource_requests.end()) co_return;
  const std::uint64_t number = it->second;
  state->pending_resource_requests.erase(it);
  co_await sidecar::sidecar_file_drag_cancel(std::move(sidecar), number);
}

Task<void> file_drag_release(std::shared_ptr<FileBridgeState> state, std::string handle) {
  auto guard = co_await state->drags_mutex.lock();
  auto it = state->drags.find(handle);
  if (it == state->drags.end()) co_return;
  // The file's parent is its per-drag folder, so removing it takes the file too.
  const fs::path folder = it->second.path.parent_path();
  state->drags.erase(it);
  // Nothing is removed when the path has no parent.
  if (folder.empty()) co_return;
  co_await vk::runtime::run_blocking([&] {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  });
}

Task<vk::Result<bool>> file_drag_start(std::shared_ptr<FileBridgeState> state, std::string handle, OsFileDrag drag) {
  fs::path path;
  {
    auto guard = co_await state->drags_mutex.lock();
    auto it = state->drags.find(handle);
    // An unknown handle answers false rather than an error.
    if (it == state->drags.end()) co_return false;
    path = it->second.path;
  }
  // The drag runs on the path copied out of the map, after drags_mutex was released at the end of
  // the block above; its result is returned as is.
  co_return co_await vk::runtime::run_blocking([&] { return drag(path); });
}

}  // namespace vorkel::file_bridge
