/*
 * Turns names that the page wants into single file-name components that Windows accepts, picks
 * free names in a folder, and maps extensions to media types. last_component and split_name break
 * a path text into its final component and its stem and extension. shorten_file_name,
 * numbered_name and sanitize_file_name build names from those pieces and cut only at UTF-8
 * character boundaries through utf8_prefix. unique_file_path combines them with file_name_budget
 * and probes the file system through exists_following_links. media_type_for_path reuses the same
 * splitting to look up a fixed table. Nothing here keeps state; the existence probe is the only
 * step that touches the disk.
 */
#include "names.hpp"

#include <vk/random.hpp>
#include <vk/text.hpp>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

namespace vorkel::file_bridge {
namespace {

// Under the posix flavour only '/' separates, so a backslash stays part of a name there.
bool is_separator(char c, PathFlavour flavour) { return c == '/' || (flavour == PathFlavour::windows && c == '\\'); }

// Characters no Windows file name holds, besides U+0000-U+001F.
constexpr std::string_view kReservedCharacters = "\"*/:<>?\\|";

bool is_reserved(char c) {
  // The cast keeps bytes of 0x80 and above (UTF-8 lead and continuation bytes) from becoming
  // negative, which would wrongly put them below 0x20 and turn every non-ASCII character into '_'.
  return static_cast<unsigned char>(c) < 0x20 || kReservedCharacters.find(c) != std::string_view::npos;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a Windows prefix: "C:", "\\server\share", "\\?\..." up to its first component.
std::size_t windows_prefix(std::string_view path) {
  // A drive such as "C:" is a two-byte prefix, so "C:foo" leaves "foo" as its component.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return 2;
  const auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    // Two components follow: the server (or "?" / ".") and the share (or the drive).
    std::size_t i = 2;
    // Trace for "\\server\share\x": i starts at 2, part 0 stops at the backslash at 8 and steps to
    // 9, and part 1 stops at the backslash at 14. The prefix is 14 long, and last_component skips
    // the separator that follows it.
    for (int part = 0; part < 2; ++part) {
      while (i < path.size() && !sep(path[i])) ++i;
      // The step past the separator happens only between server and share, so "\\server" alone
      // ends with i at the text's end.
      if (part == 0 && i < path.size()) ++i;
    }
    return i;
  }
  return 0;
}

// The longest prefix of `text` within `max_bytes` that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  // Returning early here also keeps text[end] below in range, since end < size from then on.
  if (text.size() <= max_bytes) return text;
  // The loop walks back over continuation bytes (10xxxxxx) so the cut falls before the lead byte
  // of a split character. For example, "aé" (0x61 0xC3 0xA9) with max 2 sees a continuation byte
  // at index 2 and returns "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

// Windows drops trailing dots and spaces, so a cut that ends in them would name a different file.
std::string_view trim_dots_and_spaces_at_end(std::string_view text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

bool exists_following_links(const std::filesystem::path& p) {
  // With the error_code overload, a failed query counts as "does not exist" rather than throwing.
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

std::optional<std::string_view> last_component(std::string_view path, PathFlavour flavour) {
  // The Windows prefix is removed first, so "C:" or "\\server\share" on its own yields nullopt.
  if (flavour == PathFlavour::windows) path.remove_prefix(windows_prefix(path));
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i], flavour)) ++i;
    const std::size_t start = i;
    while (i < path.size() && !is_separator(path[i], flavour)) ++i;
    const std::string_view part = path.substr(start, i - start);
    // Empty parts come from doubled or trailing separators, and "." parts are skipped, so "a/b/."
    // gives "b".
    if (part.empty() || part == ".") continue;
    last = part;
  }
  // Only a final ".." is refused: "a/.." gives nullopt, but "../a" gives "a".
  if (last && *last == "..") return std::nullopt;
  return last;
}

NameParts split_name(std::string_view component) {
  const std::size_t dot = component.rfind('.');
  // A dot at index 0 splits nothing, so ".gitignore" is all stem; no dot at all also leaves no
  // extension.
  if (dot == std::string_view::npos || dot == 0) return {component, std::nullopt};
  return {component.substr(0, dot), component.substr(dot + 1)};
}

std::string shorten_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  const NameParts parts = split_name(name);
  // The +2 covers the dot and at least one byte of stem. For example, "abcdefghijk.txt" with max
  // 10 gives the stem 10-3-1 = 6 bytes and returns "abcdef.txt".
  if (parts.extension && !parts.extension->empty() && parts.extension->size() + 2 <= max_bytes) {
    const std::string_view stem = utf8_prefix(parts.stem, max_bytes - parts.extension->size() - 1);
    // The stem can come back empty when its first character is longer than the room left; the
    // whole-name cut below then applies.
    if (!stem.empty()) return std::string(stem) + "." + std::string(*parts.extension);
  }
  // The last resort cuts the whole name, extension included, and drops any dots or spaces left at
  // its end.
  return std::string(trim_dots_and_spaces_at_end(utf8_prefix(name, max_bytes)));
}

std::size_t file_name_budget(const std::filesystem::path& folder) {
#ifdef _WIN32
  // The folder, a separator and the name within MAX_PATH's 259 characters before its terminator; the
  // name's UTF-16 units never outnumber its bytes.
  constexpr std::size_t kMaxPath = 260;
  // The +1 counts the separator between folder and name.
  const std::size_t used = folder.native().size() + 1;
  // For a folder of 200 units, used is 201 and the name budget is min(255, 259-201) = 58. Once
  // used+1 reaches 260 the budget falls to 1.
  return used + 1 >= kMaxPath ? 1 : std::min(kMaxFileNameBytes, kMaxPath - 1 - used);
#else
  (void)folder;
  return kMaxFileNameBytes;
#endif
}

std::string sanitize_file_name(const std::optional<std::string>& name, std::string_view fallback) {
  // Without a name, the fallback itself goes through the same cleaning.
  std::string out(vk::text::trim(name ? std::string_view(*name) : fallback));
  for (char& c : out)
    if (is_reserved(c)) c = '_';
  const std::size_t first = out.find_first_not_of(". ");
  // A name made only of dots and spaces, or empty after trimming, returns the fallback unchanged.
  if (first == std::string::npos) return std::string(fallback);
  // Trims "." and " " at both ends, so " .a. " becomes "a".
  out = out.substr(first, out.find_last_not_of(". ") - first + 1);
  // "CON.txt" becomes "_CON.txt", which is no longer a device name.
  if (vk::text::is_windows_device_name(out)) out.insert(0, "_");
  return shorten_file_name(out);
}

bool is_safe_file_name(std::string_view name) {
  // Windows would drop a trailing "." or " " and so open a different name.
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  for (char c : name)
    if (is_reserved(c)) return false;
  return !vk::text::is_windows_device_name(name);
}

std::string numbered_name(std::string_view file_name, int n, std::size_t max_bytes) {
  const auto last = last_component(file_name);
  // "file" serves as the stem when file_name has no usable last component, for example "/" or
  // "a/..".
  const NameParts parts = last ? split_name(*last) : NameParts{"file", std::nullopt};
  const std::string number = " (" + std::to_string(n) + ")";
  std::string extension;
  if (parts.extension && !parts.extension->empty()) extension = "." + std::string(*parts.extension);
  // The number stays whole; the extension too where it leaves room for a character of stem.
  if (number.size() + extension.size() + 1 > max_bytes) extension.clear();
  // The guard stops an unsigned underflow; when the number alone exceeds max_bytes the room is 0
  // and the result is just the number.
  const std::size_t room = max_bytes > number.size() + extension.size() ? max_bytes - number.size() - extension.size() : 0;
  return std::string(utf8_prefix(parts.stem, room)) + number + extension;
}

std::filesystem::path unique_file_path(const std::filesystem::path& folder, std::string_view file_name) {
  const std::size_t budget = file_name_budget(folder);
  // The wanted name, cut to the folder's budget, is tried before any numbered one.
  std::filesystem::path candidate = folder / vk::text::utf8_path(shorten_file_name(file_name, budget));
  if (!exists_following_links(candidate)) return candidate;
  // The numbers are built from the original file_name, not from the shortened candidate.
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    candidate = folder / vk::text::utf8_path(numbered_name(file_name, n, budget));
    if (!exists_following_links(candidate)) return candidate;
  }
  // After 999 taken names a uuid prefix is used without checking it; shortening may cut into the
  // file_name part.
  return folder / vk::text::utf8_path(shorten_file_name(vk::text::uuid_v4() + "-" + std::string(file_name), budget));
}

std::string_view media_type_for_path(std::string_view path, PathFlavour flavour) {
  // The lookup scans this table in order and compares without ASCII case, so "PNG" also matches
  // "png".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {"md", "text/plain"},       {"txt", "text/plain"},         {"log", "text/plain"},
      {"json", "application/json"}, {"pdf", "application/pdf"},  {"png", "image/png"},
      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},     {"svg", "image/svg+xml"},      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},    {"tif", "image/tiff"},         {"tiff", "image/tiff"},
      {"avif", "image/avif"},
  }};
  constexpr std::string_view kDefault = "application/octet-stream";
  const auto last = last_component(path, flavour);
  if (!last) return kDefault;
  const auto ext = split_name(*last).extension;
  // "name." has an empty extension and gets the default, like a name without a dot.
  if (!ext || ext->empty()) return kDefault;
  for (const auto& [e, type] : kTypes)
    if (vk::text::ascii_iequals(*ext, e)) return type;
  return kDefault;
}

}  // namespace vorkel::file_bridge
