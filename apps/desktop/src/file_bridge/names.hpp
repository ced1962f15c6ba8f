// File names and media types: wanted names made safe as one Windows file-name component, free names
// in a folder, media types by extension. Pure and thread-safe; unique_file_path only asks the file
// system whether paths exist.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorkel::file_bridge {

// How a path text splits into components. The program's names must be safe on Windows, so the
// Windows rules are also available (and tested) on Linux.
enum class PathFlavour {
  posix,    // "/" separates
  windows,  // "\" and "/" separate; a drive ("C:") or a UNC share ("\\server\share") is a prefix
#ifdef _WIN32
  native = windows,
#else
  native = posix,
#endif
};

// The final component, after trailing separators and "." components are set aside; nullopt when the
// path names only a root or drive, is empty, or ends in "..".
std::optional<std::string_view> last_component(std::string_view path, PathFlavour flavour = PathFlavour::native);

// A component split at its last dot. A dot that is the first character splits nothing (".gitignore"
// is all stem), so "..abc" is stem "." and extension "abc"; "name." has the empty extension.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
NameParts split_name(std::string_view component);

// The longest file name the file systems take, in bytes of UTF-8 (Windows counts UTF-16 units, never
// more than the bytes).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `name` within `max_bytes` bytes: the stem is cut at a UTF-8 character boundary and the extension kept
// (the whole name is cut where the extension alone would not leave a character of stem); a cut that
// leaves "." or " " at the end drops them. Names that fit come back as they are.
std::string shorten_file_name(std::string_view name, std::size_t max_bytes = kMaxFileNameBytes);

// How many bytes a new name in `folder` may take: kMaxFileNameBytes, and on Windows what keeps the
// whole path within MAX_PATH (at least one character).
std::size_t file_name_budget(const std::filesystem::path& folder);

// Trims Unicode white space; replaces `"*/:<>?\|` and U+0000-U+001F with "_"; trims "." and " " at
// both ends; prefixes Windows device names (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9, COM
// and LPT with a superscript 1-3, any extension) with "_"; shortens the result to kMaxFileNameBytes.
// An empty result gives `fallback` as it is.
std::string sanitize_file_name(const std::optional<std::string>& name, std::string_view fallback);

// Whether Windows takes `name` as one file in the folder and by that very name: not empty, none of
// `"*/:<>?\|` or U+0000-U+001F (no separator, no stream), no "." or " " at the end (the system drops
// them, naming another file), no device name. sanitize_file_name's non-empty answers all are.
bool is_safe_file_name(std::string_view name);

// The n-th alternative to `file_name` (n >= 1): "stem (n).ext", or "stem (n)" without (or with an
// empty) extension; stem "file" for a name without a last component. The stem is shortened so that
// the whole stays within `max_bytes`.
std::string numbered_name(std::string_view file_name, int n, std::size_t max_bytes = kMaxFileNameBytes);

inline constexpr int kMaxNumberedNames = 999;

// The first of folder/file_name, folder/"stem (1).ext" ... "stem (999).ext" for which the file
// system has no metadata (links followed); after that folder/"<uuid>-<file_name>", unchecked. Each
// shortened to the folder's file_name_budget. At most
// 1000 metadata queries. Reserves nothing: see create_unique_file for an exclusive create.
std::filesystem::path unique_file_path(const std::filesystem::path& folder, std::string_view file_name);

// "text/plain", "image/png", ... by the ASCII-lower-cased extension; "application/octet-stream" for
// no, an empty or an unknown extension. The file is never opened.
std::string_view media_type_for_path(std::string_view path, PathFlavour flavour = PathFlavour::native);

}  // namespace vorkel::file_bridge
