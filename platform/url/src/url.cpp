/*
 * Parses URLs with a state machine driven one character at a time over preprocessed input.
 * Parser::run walks the string with an index p that states may move back, to reread a character in
 * another state, or forward, to skip one; it fills the Url's scheme, userinfo, host, port, path
 * segments, query and fragment, copying parts from the base for relative input. Host text goes to
 * detail::parse_host, and other bytes are percent-encoded with host.hpp's encode sets as they are
 * stored. After the loop serialize builds href_ from the parts, and the accessors derive the other
 * serialized forms when asked.
 */
#include "vk/url.hpp"
#include <vk/text.hpp>

#include <cstdint>
#include <limits>

#include "host.hpp"

namespace vk::url {

using detail::EncodeSet;
using detail::append_encoded;

namespace {

// Parser::at returns this outside the input, so states handle the end of input like a character.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Dot segments may be spelled with "%2e" in any case, so ".%2E" counts as "..".
bool single_dot(std::string_view s) { return s == "." || vk::text::ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || vk::text::ascii_iequals(s, ".%2e") || vk::text::ascii_iequals(s, "%2e.") ||
         vk::text::ascii_iequals(s, "%2e%2e");
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// A drive letter counts only when the string ends after it or a slash, backslash, '?' or '#'
// follows: "c:/x" matches, "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Trims C0 controls and spaces at both ends, drops every tab and newline, repairs ill-formed UTF-8.
std::string preprocess(std::string_view input) {
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  // The UTF-8 repair runs after removal, on the text the parser will read.
  if (!vk::text::is_utf8(out)) out = vk::text::to_utf8_lossy(out);
  return out;
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return special_scheme(scheme_); }

std::string Url::host() const {
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::optional<uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::pathname() const {
  // An opaque path is its single item, with no leading slash.
  if (opaque_path_) return path_.empty() ? std::string() : path_.front();
  std::string out;
  // Each segment gets a leading '/', so no segments give "" and {"a", ""} gives "/a/".
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // An empty query still appears in href as "?" but gives "" here.
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  // File and every non-special scheme get the opaque origin "null".
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    return scheme_ + "://" + host();
  }
  return "null";
}

void Url::serialize() {
  std::string out = scheme_;
  out += ':';
  if (host_kind_ != HostKind::none) {
    out += "//";
    // Userinfo is written only when one part is non-empty; a password alone gives ":pw@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
    // Keeps "//" at the start of the path from reading as an authority.
    out += "/.";
  }
  out += pathname();
  // A present but empty query or fragment still writes its '?' or '#'.
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  href_ = std::move(out);
}

class Parser {
 public:
  // base_ is only pointed to, so the base must outlive run().
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
    file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
  };

  // Reads before the start or past the end return kEof, so states may look ahead or rewind freely.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<size_t>(i) < in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::string_view remaining_from(std::ptrdiff_t i) const {
    return static_cast<size_t>(i) < in_.size() ? std::string_view(in_).substr(i) : std::string_view();
  }
  bool special() const { return special_scheme(url_.scheme_); }
  // Backslash acts as a slash only for special schemes; special() reads url_.scheme_, so it
  // reflects the scheme set so far.
  bool is_slash(int c) const { return c == '/' || (special() && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || c == '?' || c == '#' || is_slash(c); }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  // Copies userinfo, host and port only; callers copy the path and query themselves when needed.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void set_host(detail::Host h) {
    url_.host_kind_ = h.kind;
    url_.host_ = std::move(h.text);
  }

  std::string in_;
  const Url* base_;
  Url url_;
};

Result<Url> Parser::run() {
  State state = State::scheme_start;
  std::string buffer;
  // These flags live across iterations because the authority and host states see their text one
  // character at a time.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  // Each iteration reads at(p); "--p" makes the next iteration reread the same character in the
  // new state and "++p" skips one.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer += vk::text::ascii_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          // Input not starting with a letter is reread from the start as schemeless.
          --p;
        }
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += vk::text::ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url_.opaque_path_ = true;
            // The opaque path starts as one empty item that the opaque_path state appends to.
            url_.path_.assign(1, std::string());
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // The text was not a scheme after all, so parsing restarts with no scheme at index 0 (p
          // becomes 0 after the increment).
          p = -1;
        }
        break;

      case State::no_scheme:
        if (!base_) return error(detail::kRelativeWithoutBase);
        // Only a fragment-only input resolves against an opaque base: "#x" against "mailto:a"
        // gives "mailto:a#x".
        if (base_->opaque_path_ && c != '#') return error(detail::kRelativeCannotBeABase);
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (base_->scheme_ != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      // Reached only with a base, as both routes here require one.
      case State::relative:
        url_.scheme_ = base_->scheme_;
        if (is_slash(c)) {
          state = State::relative_slash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          // Empty input keeps the base's path and query but drops its fragment.
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        // For special schemes "/" and "\" both lead on to the authority, with further slashes
        // skipped.
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // A single leading slash keeps the base authority while the path starts over.
          copy_authority_from_base();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        // Missing slashes are tolerated, so "http:example.com" still reaches the authority.
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        state = State::special_authority_ignore_slashes;
        break;

      case State::special_authority_ignore_slashes:
        // Any run of slashes and backslashes is skipped: "http:\\\\a" has host "a".
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ':' splits username from password; later colons are encoded into the
            // password as "%3A".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, static_cast<unsigned char>(ch),
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen && buffer.empty()) return error(detail::kEmptyHost);
          // Rewinds to the start of the buffered text so the host state rereads it: that is the
          // text after the last '@', or the whole authority when no '@' was seen; the extra 1
          // offsets the loop's increment.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // A colon inside brackets belongs to an IPv6 address, not a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return error(detail::kEmptyHost);
          VK_TRY_ASSIGN(auto h, detail::parse_host(buffer, !special()));
          set_host(std::move(h));
          buffer.clear();
          state = State::port;
        } else if (ends_authority(c)) {
          --p;
          if (special() && buffer.empty()) return error(detail::kEmptyHost);
          if (buffer.empty()) {
            set_host({HostKind::empty, {}});
          } else {
            VK_TRY_ASSIGN(auto h, detail::parse_host(buffer, !special()));
            set_host(std::move(h));
          }
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (ends_authority(c)) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              if (port > 65535) return error(detail::kInvalidPort);
            }
            auto def = default_port(url_.scheme_);
            if (def && *def == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return error(detail::kInvalidPort);
        }
        break;

      case State::file:
        url_.scheme_ = "file";
        url_.host_kind_ = HostKind::empty;
        url_.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_kind_ = base_->host_kind_;
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // A path starting with a drive letter replaces the base path; otherwise the last base
            // segment is dropped.
            if (!starts_with_windows_drive_letter(remaining_from(p))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(remaining_from(p)) && !base_->path_.empty() &&
                normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter belongs to the path; buffer is picked up there.
            state = State::path;
          } else if (buffer.empty()) {
            url_.host_kind_ = HostKind::empty;
            url_.host_.clear();
            state = State::path_start;
          } else {
            VK_TRY_ASSIGN(auto h, detail::parse_host(buffer, false));
            // For file URLs "localhost" becomes the empty host.
            if (h.text == "localhost") {
              set_host({HostKind::empty, {}});
            } else {
              set_host(std::move(h));
            }
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          // For special schemes one leading slash or backslash is consumed; any other character is
          // reread as the path's first.
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          // Non-special schemes consume only '/', since backslash is ordinary there.
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          const bool slash = is_slash(c);
          if (double_dot(buffer)) {
            shorten_path();
            // ".." or "." at the end leaves an empty last segment, so "/a/b/.." gives "/a/" and
            // "/a/." gives "/a/".
            if (!slash) url_.path_.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url_.path_.emplace_back();
          } else if (!single_dot(buffer)) {
            // Only the first segment of a file path is normalized, turning "C|" into "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          // Bytes are encoded as they are buffered, which is why the dot checks also accept "%2e"
          // spellings.
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (c == ' ') {
          // A space right before "?" or "#" would be lost to trimming when the URL is reparsed.
          int next = at(p + 1);
          url_.path_[0] += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          // Other bytes in an opaque path are encoded only when they are controls or non-ASCII.
          append_encoded(url_.path_[0], static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          // Special schemes also encode the apostrophe in queries.
          append_encoded(*url_.query_, static_cast<unsigned char>(c),
                         special() ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
    // The loop ends once a pass has handled the end of input; a state that rewound at the end gets
    // another pass.
    if (p >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  url_.serialize();
  return std::move(url_);
}

Result<Url> parse(std::string_view input, const Url* base) {
  // Inputs longer than 2^32 - 1 bytes are refused before preprocessing copies them.
  if (input.size() > std::numeric_limits<uint32_t>::max()) return error(detail::kTooLong);
  return Parser(preprocess(input), base).run();
}

}  // namespace vk::url
