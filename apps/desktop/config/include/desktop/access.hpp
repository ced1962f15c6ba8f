// Which shell and plug-in commands a web view may call.
//
// build_access_authority() turns the permission sets and the front-end's one capability into the
// resolved table (every pattern compiled once, here) and joins both into the authority that the shell's
// command channel asks for each message: check(name, window label, web view label, origin).
//
// Built once on the context thread; afterwards immutable, so every const member is thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <vk/result.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorkel::config {

// A label glob: "*" matches any run of characters, everything else itself.
class Glob {
 public:
  static Glob compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> pieces_;  // literal runs between the stars
};

// A URL pattern of the form scheme://host[:port]/path with "*" wildcards inside components. Username,
// password, query and fragment of the tested URL are not constrained.
class UrlPattern {
 public:
  static vk::Result<UrlPattern> compile(std::string_view pattern);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  Glob scheme_, host_, port_, path_;
};

// ---- permission sets ------------------------------------------------------------------------------

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;  // "default"
  std::string description;
  std::vector<std::string> members;  // local identifiers or qualified references ("core:path:default")
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
};

// Module key ("core:app", "dialog", ...) to manifest, in byte order.
using AclTable = std::map<std::string, PermissionManifest>;

// The shell's own version command of the app module.
inline constexpr std::string_view shell_version_command = "webshell_version";

AclTable build_acl_table();

// The invocation name of a module key: the key without "core:".
std::string_view invocation_name(std::string_view module_key);

// ---- resolved access ------------------------------------------------------------------------------

struct OriginRule {
  bool local = true;                 // local: pages the shell serves itself
  std::optional<UrlPattern> remote;  // set when !local
};

struct AccessEntry {
  OriginRule origin;
  std::vector<Glob> window_patterns;
  std::vector<Glob> webview_patterns;
  std::optional<std::uint64_t> scope_ref;
};

struct AccessScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct ResolvedAccess {
  std::map<std::string, std::vector<AccessEntry>> allowed;  // "plugin:<module>|<command>"
  std::map<std::string, std::vector<AccessEntry>> denied;
  std::map<std::uint64_t, AccessScope> command_scopes;
  std::map<std::string, AccessScope> module_scopes;
  bool app_commands_checked = false;
};

// A permission or set reference as the capability grants it.
inline constexpr std::string_view capability_windows = "main";
inline constexpr std::string_view capability_remote_origin = "http://127.0.0.1:*/*";
extern const std::vector<std::string_view> capability_permissions;

// Expands the grants through the table. Fails on a reference that names nothing, a cycle, or a pattern
// that does not compile; no partial table is ever returned.
vk::Result<ResolvedAccess> resolve_access(const AclTable& acl, const std::vector<std::string_view>& grants);

// Where a command message comes from. `url` is empty for a page the shell serves itself (packaged
// front-end, the program's own schemes); otherwise it is the calling page's URL.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  std::optional<std::string_view> url;
  // The local proxy's current port: the remote entry stands for the front-end as it serves it, so a
  // page of any other local server matches nothing, and before the proxy has a port no page does.
  std::optional<std::uint16_t> proxy_port = std::nullopt;
};

// The entries that admitted a call (empty for a program command from a local page).
using Admission = std::vector<const AccessEntry*>;

class AccessAuthority {
 public:
  AccessAuthority(AclTable acl, ResolvedAccess resolved);

  // Refused calls answer "Command <name> not allowed by ACL". `args` is the call's JSON payload, or
  // null for a bytes payload; only the stop bar's one admitted call looks at it. The shell's own
  // internal commands never come here.
  vk::Result<Admission> check(std::string_view command, const Caller& caller,
                              const nlohmann::json* args = nullptr) const;
  // Whether check() looks at this call's arguments: the stop bar's one call alone. No other call's
  // arguments need reading for its admission.
  static bool reads_arguments(std::string_view command, const Caller& caller);

  const AccessScope* module_scope(std::string_view module) const;
  const AclTable& acl() const { return acl_; }
  const ResolvedAccess& resolved() const { return resolved_; }

 private:
  AclTable acl_;
  ResolvedAccess resolved_;
  AccessEntry stop_bar_entry_;
};

// The capability resolved against the permission sets: the authority the context carries.
vk::Result<AccessAuthority> build_access_authority();

// The opener's URL scope: "Not allowed to open url <url>[ with <program>]" unless a "url" glob of the
// scope's allow list matches the whole URL and none of its deny list does.
vk::Result<void> check_open_url(const AccessScope& scope, std::string_view url,
                                std::optional<std::string_view> with = std::nullopt);

}  // namespace vorkel::config
