/*
 * Compiles label globs and URL patterns, expands permission references through the ACL table into
 * resolved allow and deny entries, and checks command messages against them. resolve_access walks
 * each grant with an Expander, which follows qualified or module-local references through default
 * sets and collects the permissions they reach. Every command a collected permission allows or
 * denies gets two entries tied to the "main" window: one for local pages and one for the proxy's
 * remote origin. A permission naming no command adds its scope to its module instead.
 * AccessAuthority::check then admits or refuses each message by caller, origin and labels, and
 * check_open_url applies a scope's url globs.
 */
#include <desktop/access.hpp>

#include <vk/text.hpp>
#include <vk/url.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace vorkel::config {

// ---- Glob -----------------------------------------------------------------------------------------

Glob Glob::compile(std::string_view pattern) {
  // Pieces are the runs between stars, so "a*b*c" gives "a","b","c", "*" gives "","" and a
  // starless "main" gives the single piece "main".
  Glob g;
  g.text_ = std::string(pattern);
  std::size_t start = 0;
  while (true) {
    const std::size_t star = pattern.find('*', start);
    // With no further star the length is npos and substr takes the rest of the pattern.
    g.pieces_.emplace_back(pattern.substr(start, star == std::string_view::npos ? star : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return g;
}

bool Glob::matches(std::string_view text) const {
  // One piece means the pattern had no star, so only an exact match counts.
  if (pieces_.size() == 1) return text == pieces_.front();
  // Pieces are the literal runs between stars: the first anchors at the start, the last at the end and
  // the ones between are found leftmost, which is enough for "*"-only patterns.
  const std::string& first = pieces_.front();
  const std::string& last = pieces_.back();
  // Keeps the anchored first and last pieces from overlapping: "ab*ba" against "aba" needs at
  // least 4 characters and fails here.
  if (text.size() < first.size() + last.size()) return false;
  if (text.substr(0, first.size()) != first) return false;
  if (text.substr(text.size() - last.size()) != last) return false;
  std::size_t pos = first.size();
  const std::size_t end = text.size() - last.size();
  for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
    // Middle pieces are searched only between the first piece and the start of the last one, so
    // they cannot borrow its characters; "a*b*c" on "axbyc" finds "b" at 2 inside "axby" and
    // succeeds.
    const std::size_t found = text.substr(0, end).find(pieces_[i], pos);
    if (found == std::string_view::npos) return false;
    pos = found + pieces_[i].size();
  }
  return true;
}

// ---- UrlPattern -----------------------------------------------------------------------------------

namespace {

struct UrlParts {
  std::string scheme, host, port, path;
};

// The parts of a URL as the web engine reports it (serialised): the scheme and host lower-cased, the
// port empty when it is the scheme's default. White space, controls and backslashes, which a
// serialised URL never holds, fail rather than being cleaned up by the parser, and so does a URL
// without "//" after its scheme or without a host: the caller is refused rather than guessed at.
std::optional<UrlParts> split_url(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return std::nullopt;
  }
  const auto parsed = vk::url::parse(url);
  if (!parsed || parsed->cannot_be_a_base()) return std::nullopt;
  const vk::url::HostKind kind = parsed->host_kind();
  if (kind == vk::url::HostKind::none || kind == vk::url::HostKind::empty) return std::nullopt;
  // The parser's scheme is the input's first characters, lower-cased; "http:host/" has no authority.
  if (url.substr(parsed->scheme().size(), 3) != "://") return std::nullopt;
  UrlParts p{parsed->scheme(), parsed->hostname(), parsed->port(), parsed->pathname()};
  if (p.path.empty()) p.path = "/";
  return p;
}

}  // namespace

vk::Result<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  const auto fail = [&] { return vk::error("Unsupported URL pattern " + std::string(pattern)); };
  const std::size_t sep = pattern.find("://");
  // A pattern must name a non-empty scheme before "://".
  if (sep == std::string_view::npos || sep == 0) return fail();
  const std::string_view scheme = pattern.substr(0, sep);
  std::string_view rest = pattern.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash);
  std::string_view host = authority, port;
  // The port is cut at the last colon unless a "]" follows it, so a bracketed IPv6 host such as
  // "[::1]" keeps its colons.
  if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos && authority.find(']', c) == std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // Only "*" is supported as a wildcard; the pattern syntax's groups, modifiers and escapes are not.
  for (std::string_view part : {scheme, host, port, path}) {
    if (part.find_first_of("(){}?+\\@#") != std::string_view::npos) return fail();
  }
  if (host.empty()) return fail();
  UrlPattern p;
  p.text_ = std::string(pattern);
  // Scheme and host are lower-cased to meet split_url's lower-cased parts; port and path stay
  // case-sensitive as written.
  p.scheme_ = Glob::compile(vk::text::ascii_lower(scheme));
  p.host_ = Glob::compile(vk::text::ascii_lower(host));
  p.port_ = Glob::compile(port);
  p.path_ = Glob::compile(path);
  return p;
}

// A URL that split_url rejects matches no pattern. A default port splits to "", which a "*" port
// glob also matches.
bool UrlPattern::matches(std::string_view url) const {
  const auto parts = split_url(url);
  return parts && scheme_.matches(parts->scheme) && host_.matches(parts->host) && port_.matches(parts->port) &&
         path_.matches(parts->path);
}

// ---- resolution -----------------------------------------------------------------------------------

namespace {

struct Granted {
  std::string_view module_key;
  const Permission* permission;
};

class Expander {
 public:
  explicit Expander(const AclTable& acl) : acl_(acl) {}

  // A reference is split at its last colon, so "core:path:default" names module "core:path" and id
  // "default"; an unqualified id uses from_module.
  vk::Result<void> grant(std::string_view reference, std::string_view from_module) {
    std::string_view module_key = from_module;
    std::string_view id = reference;
    if (const std::size_t colon = reference.rfind(':'); colon != std::string_view::npos) {
      module_key = reference.substr(0, colon);
      id = reference.substr(colon + 1);
    }
    const auto m = acl_.find(std::string(module_key));
    if (m == acl_.end()) return vk::error("Unknown permission " + std::string(reference));
    const PermissionManifest& manifest = m->second;
    // A permission of that id is granted directly, ahead of any default set with the same
    // identifier.
    if (const auto p = manifest.permissions.find(std::string(id)); p != manifest.permissions.end()) {
      granted.push_back({m->first, &p->second});
      return {};
    }
    if (id != manifest.default_set.identifier) return vk::error("Unknown permission " + std::string(reference));
    const std::string set_key = m->first + ":" + std::string(id);
    // expanding_ holds only the sets on the current recursion path, so re-entering one is a cycle.
    // A set reached twice along separate paths is expanded twice and its permissions granted
    // twice.
    if (!expanding_.insert(set_key).second) return vk::error("Permission set cycle at " + set_key);
    for (const std::string& member : manifest.default_set.members) {
      if (auto r = grant(member, m->first); !r) return r;
    }
    expanding_.erase(set_key);
    return {};
  }

  // Points into the table's permissions; the Expander and the table must outlive these pointers.
  std::vector<Granted> granted;

 private:
  const AclTable& acl_;
  std::set<std::string> expanding_;
};

// Each call compiles new entries: window glob "main", no web view globs and no scope reference.
vk::Result<std::vector<AccessEntry>> entries_for_grant() {
  VK_TRY_ASSIGN(auto remote, UrlPattern::compile(capability_remote_origin));
  AccessEntry local_entry{OriginRule{true, std::nullopt}, {Glob::compile(capability_windows)}, {}, std::nullopt};
  AccessEntry remote_entry{OriginRule{false, std::move(remote)}, {Glob::compile(capability_windows)}, {}, std::nullopt};
  return std::vector<AccessEntry>{std::move(local_entry), std::move(remote_entry)};
}

}  // namespace

vk::Result<ResolvedAccess> resolve_access(const AclTable& acl, const std::vector<std::string_view>& grants) {
  Expander ex(acl);
  for (std::string_view g : grants) {
    // Top-level grants have no enclosing module, so an unqualified one is looked up under the
    // module key "".
    VK_TRY(ex.grant(g, ""));
  }
  ResolvedAccess out;
  const auto add = [&](std::map<std::string, std::vector<AccessEntry>>& into, std::string_view module_key,
                       const std::string& command) -> vk::Result<void> {
    VK_TRY_ASSIGN(auto entries, entries_for_grant());
    // A command "x" of module "core:app" lands under "plugin:app|x". The same command granted
    // twice gets four entries.
    auto& list = into["plugin:" + std::string(invocation_name(module_key)) + "|" + command];
    for (AccessEntry& e : entries) list.push_back(std::move(e));
    return {};
  };
  for (const Granted& g : ex.granted) {
    for (const std::string& c : g.permission->commands_allow) {
      VK_TRY(add(out.allowed, g.module_key, c));
    }
    for (const std::string& c : g.permission->commands_deny) {
      VK_TRY(add(out.denied, g.module_key, c));
    }
    // A permission that names no command scopes its module as a whole.
    if (g.permission->commands_allow.empty() && g.permission->commands_deny.empty()) {
      AccessScope& scope = out.module_scopes[std::string(invocation_name(g.module_key))];
      if (g.permission->scope_allow) {
        scope.allow.insert(scope.allow.end(), g.permission->scope_allow->begin(), g.permission->scope_allow->end());
      }
      if (g.permission->scope_deny) {
        scope.deny.insert(scope.deny.end(), g.permission->scope_deny->begin(), g.permission->scope_deny->end());
      }
    }
  }
  // While false, check() admits non-module commands from local pages without looking at these
  // tables.
  out.app_commands_checked = false;
  return out;
}

// ---- the check ------------------------------------------------------------------------------------

namespace {

constexpr std::string_view plugin_prefix = "plugin:";
constexpr std::string_view stop_bar_label = "cua-stop-bar";
constexpr std::string_view stop_event_command = "plugin:event|emit";
constexpr std::string_view stop_event = "cua:stop-sharing";

// Only the program's own web views carry the command bridge; guest and account views never do.
bool is_own_webview(const Caller& c) {
  constexpr std::array<std::string_view, 3> own = {"main", "tray-menu", "cua-stop-bar"};
  // A web view counts only when its label equals its window's label and is one of the three.
  return c.window_label == c.webview_label && std::find(own.begin(), own.end(), c.webview_label) != own.end();
}

bool origin_matches(const OriginRule& rule, const Caller& c) {
  // A local rule matches only a caller without a URL, and a remote rule only one with a URL.
  if (rule.local) return !c.url.has_value();
  if (!c.url || !rule.remote || !c.proxy_port || !rule.remote->matches(*c.url)) return false;
  const auto url = vk::url::parse(*c.url);
  // The pattern's "*" port also matches a default port, so the URL's effective port must equal the
  // proxy's current one.
  return url && url->port_or_default() == *c.proxy_port;
}

bool labels_match(const AccessEntry& e, const Caller& c) {
  const auto any = [](const std::vector<Glob>& globs, std::string_view label) {
    return std::any_of(globs.begin(), globs.end(), [&](const Glob& g) { return g.matches(label); });
  };
  // Either label list suffices; the entries built here have no web view globs, so the window label
  // decides.
  return any(e.webview_patterns, c.webview_label) || any(e.window_patterns, c.window_label);
}

// The stop bar's page is generated inline (a data: URL) and may ask for exactly one thing: the stop event.
bool is_stop_bar_stop(std::string_view command, const Caller& c, const nlohmann::json* args) {
  if (c.window_label != stop_bar_label || command != stop_event_command) return false;
  // A local caller with no URL passes as well as a data: page.
  if (c.url && c.url->substr(0, 5) != "data:") return false;
  if (args == nullptr || !args->is_object()) return false;
  const auto event = args->find("event");
  if (event == args->end() || !event->is_string() || event->get_ref<const std::string&>() != stop_event) return false;
  const auto payload = args->find("payload");
  // A payload present and anything but null refuses the call.
  return payload == args->end() || payload->is_null();
}

}  // namespace

AccessAuthority::AccessAuthority(AclTable acl, ResolvedAccess resolved)
    : acl_(std::move(acl)), resolved_(std::move(resolved)) {
  // The stop bar's admission: local origin, matched on the stop bar window label.
  stop_bar_entry_.origin = OriginRule{true, std::nullopt};
  stop_bar_entry_.window_patterns.push_back(Glob::compile(stop_bar_label));
}

bool AccessAuthority::reads_arguments(std::string_view command, const Caller& caller) {
  // Uses the same label and command test as the start of is_stop_bar_stop, so arguments are read
  // only where they can decide the call.
  return caller.window_label == stop_bar_label && command == stop_event_command;
}

vk::Result<Admission> AccessAuthority::check(std::string_view command, const Caller& caller,
                                             const nlohmann::json* args) const {
  const auto refused = [&] { return vk::error("Command " + std::string(command) + " not allowed by ACL"); };
  // Every later rule applies only to the program's own web views; anything else is refused first.
  if (!is_own_webview(caller)) return refused();
  if (is_stop_bar_stop(command, caller, args)) return Admission{&stop_bar_entry_};

  const bool module_command = command.substr(0, plugin_prefix.size()) == plugin_prefix;
  // A program command from a local page is admitted with no entries.
  if (!module_command && !caller.url && !resolved_.app_commands_checked) return Admission{};

  const std::string key(command);
  // Deny entries are checked by origin alone, so a matching deny refuses whatever the labels are,
  // before any allow entry is consulted.
  if (const auto d = resolved_.denied.find(key); d != resolved_.denied.end()) {
    for (const AccessEntry& e : d->second) {
      if (origin_matches(e.origin, caller)) return refused();
    }
  }
  const auto a = resolved_.allowed.find(key);
  if (a == resolved_.allowed.end()) return refused();
  Admission matched;
  for (const AccessEntry& e : a->second) {
    if (origin_matches(e.origin, caller) && labels_match(e, caller)) matched.push_back(&e);
  }
  if (matched.empty()) return refused();
  // The pointers refer into resolved_ and stay valid as long as this authority.
  return matched;
}

const AccessScope* AccessAuthority::module_scope(std::string_view module) const {
  const auto it = resolved_.module_scopes.find(std::string(module));
  // Null when the module was granted no permission without commands.
  return it == resolved_.module_scopes.end() ? nullptr : &it->second;
}

vk::Result<AccessAuthority> build_access_authority() {
  AclTable acl = build_acl_table();
  VK_TRY_ASSIGN(auto resolved, resolve_access(acl, capability_permissions));
  return AccessAuthority(std::move(acl), std::move(resolved));
}

vk::Result<void> check_open_url(const AccessScope& scope, std::string_view url, std::optional<std::string_view> with) {
  const auto hit = [&](const std::vector<nlohmann::json>& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const nlohmann::json& v) {
      // Entries that are not objects with a string "url" never match.
      if (!v.is_object()) return false;
      const auto u = v.find("url");
      return u != v.end() && u->is_string() && Glob::compile(u->get_ref<const std::string&>()).matches(url);
    });
  };
  // An empty allow list refuses every URL.
  if (hit(scope.allow) && !hit(scope.deny)) return {};
  std::string message = "Not allowed to open url " + std::string(url);
  if (with) message += " with " + std::string(*with);
  return vk::error(std::move(message));
}

}  // namespace vorkel::config
