/*
 * Parses version text left to right into a Version, prints it back and orders two of them. parse
 * consumes the text through a string_view that take_number shortens in place, then passes the
 * pre-release and build parts to check_identifiers. compare_identifiers walks two dot-separated
 * lists one identifier at a time. compare_core_and_pre combines it with the three numbers into the
 * precedence that both operator<=> and compare_precedence start from, and operator<=> adds build
 * metadata as its last step.
 */
#include <vk/semver.hpp>

#include <limits>

namespace vk::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::string quoted(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Control bytes and bytes from 0x7F up are shown in hex rather than raw. For example, 0xC3 picks
  // hex[12] and hex[3], giving "byte 0xC3". Other characters are quoted.
  if (u < 0x20 || u >= 0x7F) {
    static constexpr char hex[] = "0123456789ABCDEF";
    return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
  }
  return std::string("'") + c + "'";
}

// Reads major, minor or patch at the front of s and removes it.
Result<std::uint64_t> take_number(std::string_view& s, const char* name) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  // With no digit at the front, the message tells the end of input apart from a stray character
  // such as 'v' or ' '.
  if (n == 0) {
    if (s.empty()) return error(std::string("unexpected end of input while parsing ") + name + " version");
    return error("unexpected character " + quoted(s[0]) + " while parsing " + name + " version");
  }
  // A lone "0" is allowed; "01" or "00" is not.
  if (n > 1 && s[0] == '0') return error(std::string("invalid leading zero in ") + name + " version number");
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    // This checks for overflow before multiplying: v*10+d fits exactly when v <= (max-d)/10. For
    // 18446744073709551616 the last step has v = 1844674407370955161 and d = 6, while (max-6)/10
    // is 1844674407370955160, so it fails. With d = 5 the value just fits.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return error(std::string("value of ") + name + " version exceeds 18446744073709551615");
    }
    v = v * 10 + d;
  }
  // s is consumed only on success, so the caller next reads the separator that follows the number.
  s.remove_prefix(n);
  return v;
}

// Checks dot-separated identifiers; numeric pre-release identifiers may not have leading zeros.
Result<void> check_identifiers(std::string_view s, bool pre) {
  const char* what = pre ? "pre-release" : "build metadata";
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // This catches an empty part ("1.2.3-"), a doubled dot ("a..b") and a trailing dot ("a.");
    // substr up to npos takes the rest.
    if (id.empty()) return error(std::string("empty identifier in ") + what);
    for (char c : id) {
      if (!is_ident_char(c)) return error("unexpected character " + quoted(c) + " in " + what);
    }
    // Only pre-release identifiers made wholly of digits are checked: "0" and "0A" pass, "01"
    // fails, and build metadata may keep "001".
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return error("invalid leading zero in pre-release identifier " + std::string(id));
    }
    if (dot == std::string_view::npos) return {};
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers (by value) sort before alphanumeric ones (by ASCII); a shorter list of equal
// identifiers sorts first. Build identifiers may have leading zeros: equal values then go by length.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  for (;;) {
    const std::size_t da = a.find('.');
    const std::size_t db = b.find('.');
    std::string_view ia = a.substr(0, da);
    std::string_view ib = b.substr(0, db);
    const bool na = all_digits(ia);
    const bool nb = all_digits(ib);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      // Numbers of any length compare by value without converting them. Leading zeros are
      // stripped, and "0" or "00" strip to empty through the min with npos. The longer digit
      // string is then the larger; at equal length the digits decide. "2" vs "10": sizes 1 and 2,
      // so less.
      const std::string_view va = ia.substr(std::min(ia.find_first_not_of('0'), ia.size()));
      const std::string_view vb = ib.substr(std::min(ib.find_first_not_of('0'), ib.size()));
      c = va.size() <=> vb.size();
      if (c == 0) c = va <=> vb;
      // Only build metadata reaches this with leading zeros. "0" and "00" strip to equal values,
      // so the shorter text sorts first and equality still means identical text.
      if (c == 0) c = ia.size() <=> ib.size();
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // Byte order: '-' sorts below digits, and uppercase below lowercase.
      c = ia <=> ib;
    }
    if (c != 0) return c;
    // When one list has ended and every identifier so far was equal, the shorter list ranks lower:
    // "alpha" before "alpha.1".
    if (da == std::string_view::npos || db == std::string_view::npos) {
      return (da == std::string_view::npos) == (db == std::string_view::npos)
                 ? std::strong_ordering::equal
                 : (da == std::string_view::npos ? std::strong_ordering::less : std::strong_ordering::greater);
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

std::strong_ordering compare_core_and_pre(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Of two bools, true is greater, so the side with the empty pre-release ranks higher; when both
  // are empty the result is equal.
  if (a.pre.empty() || b.pre.empty()) {
    // A version without a pre-release ranks above the same version with one.
    return a.pre.empty() <=> b.pre.empty();
  }
  return compare_identifiers(a.pre, b.pre);
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  if (text.empty()) return error("empty string, expected a semantic version");
  std::string_view s = text;
  Version v;
  VK_TRY_ASSIGN(v.major, take_number(s, "major"));
  if (s.empty() || s[0] != '.') {
    return error(s.empty() ? "unexpected end of input after major version number"
                           : "unexpected character " + quoted(s[0]) + " after major version number");
  }
  s.remove_prefix(1);
  VK_TRY_ASSIGN(v.minor, take_number(s, "minor"));
  if (s.empty() || s[0] != '.') {
    return error(s.empty() ? "unexpected end of input after minor version number"
                           : "unexpected character " + quoted(s[0]) + " after minor version number");
  }
  s.remove_prefix(1);
  VK_TRY_ASSIGN(v.patch, take_number(s, "patch"));

  if (!s.empty() && s[0] == '-') {
    s.remove_prefix(1);
    // The pre-release runs up to the first '+', so it never holds one. "1.2.3-" gives an empty
    // string, which check_identifiers rejects.
    const std::string_view pre = s.substr(0, s.find('+'));
    VK_TRY(check_identifiers(pre, true));
    v.pre = std::string(pre);
    s.remove_prefix(pre.size());
  }
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // The build takes all the rest, so a second '+' reaches check_identifiers and fails as an
    // unexpected character.
    VK_TRY(check_identifiers(s, false));
    v.build = std::string(s);
    s = {};
  }
  if (!s.empty()) return error("unexpected character " + quoted(s[0]) + " after patch version number");
  return v;
}

std::string Version::to_string() const {
  // Any parsed text round-trips exactly: parse forbids leading zeros in the three numbers and
  // keeps pre and build verbatim.
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre.empty()) out += '-' + pre;
  if (!build.empty()) out += '+' + build;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = compare_core_and_pre(a, b); c != 0) return c;
  // This is the opposite of the pre-release rule: a version with build metadata ranks above the
  // same one without, so "1.0.0" < "1.0.0+0".
  if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
  return compare_identifiers(a.build, b.build);
}

// The strong result converts to weak_ordering. Build metadata is never compared, so "+a" and "+b"
// are equivalent here though not ==.
std::weak_ordering compare_precedence(const Version& a, const Version& b) { return compare_core_and_pre(a, b); }

}  // namespace vk::semver
