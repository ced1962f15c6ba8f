// The file bridge's file work: drag folders, writing, copying, saving. Blocking calls, thread-safe.
//
// Two error forms, as the commands answer them: the system's message alone (drag preparation), or the
// message followed by " (os error N)" (saving).
#pragma once

#include <vk/result.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vorkel::file_bridge {

using Bytes = std::span<const std::uint8_t>;

// "<message> (os error N)".
std::string os_error_text(int err);

// A new folder for one drag: <temp>/vorkel-drag/<uuid>. `vorkel-drag` lies in a folder every user can
// write to, so it is private to this user (mode 0700, owner checked, never a link). Bare messages.
vk::Result<std::filesystem::path> make_drag_folder(const std::filesystem::path& temp_dir);

// Creates `path` (it must not exist) with `bytes`. Bare messages.
vk::Result<void> write_new_file(const std::filesystem::path& path, Bytes bytes);
// Copies the file at `from` (links followed) to the new file `to`. Bare messages.
vk::Result<void> copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Saves `bytes` in `folder` under `file_name` or the next free numbered name, created exclusively:
// an existing file is never replaced, a clash moves on to the next number. Answers the path written.
// `room`: bytes the name leaves free within the file system's limit (for a suffix added later).
vk::Result<std::filesystem::path> save_unique_file(const std::filesystem::path& folder, std::string_view file_name,
                                                   Bytes bytes, std::size_t room = 0);

// Replaces (or creates) `path` with `bytes`: a temporary sibling is written and renamed over it, so
// the old content stays whole until the new one is. The file stays as the user sees it: its mode (and
// owner where allowed) are kept, a link stays and its target is written. In a folder the user cannot
// write, a writable file is written in place.
vk::Result<void> replace_file(const std::filesystem::path& path, Bytes bytes);

}  // namespace vorkel::file_bridge
