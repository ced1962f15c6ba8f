/*
 * Parses a request head from a buffer that grows between calls, and chooses which client headers
 * are forwarded. feed scans for line feeds from pos_ onward and enforces the per-line and
 * whole-head caps. It then passes each line to the request-line parser until that line is taken,
 * and to the header-line parser after it. Header lines are checked for framing that could be read
 * two ways and stored; a few of them also set fields of RequestHead. forward_request_headers
 * removes fixed hop-by-hop and browser-context names, plus every name any Connection header lists.
 */
#include "request.hpp"

#include <vk/text.hpp>

#include <algorithm>
#include <limits>

namespace vorkel::proxy {

using vk::text::ascii_iequals;
using vk::text::ascii_istarts_with;
using vk::text::ascii_lower;

namespace {

// Comma-separated names of a Connection header, lower case.
void connection_tokens(std::string_view v, std::vector<std::string>& out) {
  // Empty items are skipped: "keep-alive, , Upgrade" gives "keep-alive" and "upgrade".
  while (!v.empty()) {
    const std::size_t comma = v.find(',');
    std::string_view tok = vk::text::trim(v.substr(0, comma));
    if (!tok.empty()) {
      out.push_back(ascii_lower(tok));
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace

std::size_t first_words(std::string_view s, std::span<std::string_view> words) {
  std::size_t found = 0;
  std::size_t i = 0;
  std::size_t word = std::string_view::npos;
  // leading_space gives the length of a white-space run at `rest`. Other characters advance by
  // their UTF-8 length, at least 1, so an invalid byte still makes progress. "GET  /x HTTP/1.1"
  // with two slots gives "GET" and "/x", and scanning stops there.
  while (i < s.size() && found < words.size()) {
    const std::string_view rest = s.substr(i);
    if (const std::size_t space = vk::text::leading_space(rest)) {
      if (word != std::string_view::npos) words[found++] = s.substr(word, i - word);
      word = std::string_view::npos;
      i += space;
      continue;
    }
    if (word == std::string_view::npos) word = i;
    i += std::max<std::size_t>(1, vk::text::utf8_sequence_length(rest));
  }
  // The last word runs to the end of `s` with no white space after it.
  if (word != std::string_view::npos && found < words.size()) words[found++] = s.substr(word, i - word);
  return found;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') return true;
    // OR-ing with 0x20 folds ASCII upper-case letters onto lower case, so one range check covers
    // both.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::uint64_t parse_content_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // This guarantees n*10+d fits in 64 bits before computing it; on overflow the result is 0, the
    // same as for any non-digit. "+12" gives 12, while "+", "" and "1a" all give 0.
    if (n > (max - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

HeadParser::Status HeadParser::feed(std::string_view data, bool eof) {
  for (;;) {
    const std::size_t lf = data.find('\n', pos_);
    if (lf == std::string_view::npos) {
      // Bytes of the unfinished line. The head can exceed its caps before its line feed arrives,
      // so they are checked here too.
      const std::size_t partial = data.size() - pos_;
      if (partial > kMaxLine || data.size() > kMaxHead) return Status::too_large;
      if (!eof) return Status::need_more;
      // The stream ended: a last line without its line feed still counts, then the head is over.
      if (partial == 0) return have_request_line_ ? Status::complete : Status::drop;
      const Status s = take_line(data.substr(pos_));
      pos_ = data.size();
      if (s != Status::need_more) return s;
      return have_request_line_ ? Status::complete : Status::drop;
    }
    // lf+1 is the length of the head through this line.
    if (lf - pos_ > kMaxLine || lf + 1 > kMaxHead) return Status::too_large;
    const std::string_view line = data.substr(pos_, lf + 1 - pos_);
    pos_ = lf + 1;
    const Status s = take_line(line);
    if (s != Status::need_more) return s;
  }
}

HeadParser::Status HeadParser::take_line(std::string_view line) {
  return have_request_line_ ? header_line(line) : request_line(line);
}

HeadParser::Status HeadParser::request_line(std::string_view line) {
  if (!vk::text::is_utf8(line)) return Status::drop;
  std::string_view words[2];
  // Only the method and target are kept; a missing target means the connection is closed without
  // an answer.
  if (first_words(line, words) < 2) return Status::drop;
  head_.method = std::string(words[0]);
  head_.target = std::string(words[1]);
  head_.headers.reserve(16);  // a browser's usual count, so the list rarely grows
  have_request_line_ = true;
  return Status::need_more;
}

HeadParser::Status HeadParser::header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return Status::complete;
  if (!vk::text::is_utf8(line)) return Status::bad_request;
  // A folded continuation line would be read differently by the upstream.
  if (line.front() == ' ' || line.front() == '\t') return Status::bad_request;
  const std::size_t colon = line.find(':');
  // A line with no colon is skipped, and it does not count toward kMaxHeaderLines.
  if (colon == std::string_view::npos) return Status::need_more;
  if (++header_lines_ > kMaxHeaderLines) return Status::too_large;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = vk::text::trim(line.substr(colon + 1));
  if (!is_token(name)) return Status::bad_request;
  // The explicit length 2 makes NUL part of the search set.
  if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return Status::bad_request;
  // We frame bodies by Content-Length only; a second framing is a smuggling vector.
  if (ascii_iequals(name, "transfer-encoding")) return Status::bad_request;
  if (ascii_iequals(name, "content-length")) {
    // A later Content-Length replaces an earlier one, and an invalid value becomes 0.
    head_.content_length = parse_content_length(value);
  } else if (ascii_iequals(name, "origin")) {
    head_.origin = std::string(value);
    // The value of the last Origin is kept; the count lets more than one be refused.
    ++head_.origins;
  } else if (ascii_iequals(name, "expect") && ascii_iequals(value, "100-continue")) {
    head_.expect_continue = true;
  } else if (ascii_iequals(name, "upgrade") && ascii_iequals(value, "websocket")) {
    head_.websocket = true;
  }
  head_.headers.push_back({std::string(name), std::string(value)});
  return Status::need_more;
}

bool keeps_host(std::string_view target) {
  return target.starts_with("/oauth/callback") || target.starts_with("/mcp/oauth/callback");
}

Headers forward_request_headers(const Headers& in, bool keep_host) {
  // Hop-by-hop: fixed names plus whatever Connection lists.
  std::vector<std::string> listed;
  // All Connection headers are read first, so a name listed by a later one is still removed.
  for (const auto& h : in) {
    if (ascii_iequals(h.name, "connection")) connection_tokens(h.value, listed);
  }
  const auto dropped = [&](std::string_view name) {
    // Host is forwarded only when keep_host is set.
    if (ascii_iequals(name, "host")) return !keep_host;
    for (std::string_view n : {"origin", "referer", "cookie", "connection", "content-length", "accept-encoding",
                               "keep-alive", "te", "trailer", "transfer-encoding", "proxy-connection", "upgrade"}) {
      if (ascii_iequals(name, n)) return true;
    }
    if (ascii_istarts_with(name, "sec-fetch-")) return true;
    return std::any_of(listed.begin(), listed.end(), [&](const std::string& l) { return ascii_iequals(name, l); });
  };
  Headers out;
  out.reserve(in.size() + 1);  // the caller adds the session cookie
  for (const auto& h : in) {
    if (!dropped(h.name)) out.push_back(h);
  }
  return out;
}

}  // namespace vorkel::proxy
