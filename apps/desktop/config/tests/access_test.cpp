/*
 * Tests the access-control configuration from manifests through to checks: the permission counts
 * from build_acl_table, resolve_access expanding single references, the resolved capability inside
 * the shared AccessAuthority, check() for callers from various windows, webviews and URLs, the
 * opener URL scope, and glob and URL pattern matching. The hard-coded counts follow from the
 * shell's command lists and the default sets in the permission tables, so changing either changes
 * these numbers. Most tests share one authority built on first use; tests that alter a table build
 * their own.
 */
#include <desktop/access.hpp>

#include <gtest/gtest.h>

#include <set>

namespace {

using vorkel::config::AccessAuthority;
using vorkel::config::AclTable;
using vorkel::config::Caller;

// Built once on the first call and then shared. A build error throws, which fails the first test
// that calls this.
const AccessAuthority& authority() {
  static const AccessAuthority a = [] {
    auto r = vorkel::config::build_access_authority();
    if (!r) throw std::runtime_error(r.error());
    return std::move(r.value());
  }();
  return a;
}

// Counts resolved keys of the form "plugin:<module>|<command>". The trailing '|' stops "window"
// from also counting keys of a module whose name merely starts with it.
std::size_t allowed_in_module(std::string_view module) {
  std::size_t n = 0;
  const std::string prefix = "plugin:" + std::string(module) + "|";
  for (const auto& [key, entries] : authority().resolved().allowed) {
    if (key.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

TEST(PermissionSets, ManifestsHoldTheirCommandsAndDefaults) {
  const AclTable acl = vorkel::config::build_acl_table();
  struct Row {
    const char* key;
    std::size_t permissions, defaults;
  };
  // Each shell command yields two permissions, so 158 for core:window means 79 commands. Dialog's
  // 10 include its four alias permissions, and opener's odd 7 includes allow-default-urls, which
  // has no deny partner.
  const Row rows[] = {{"core", 0, 9},          {"core:app", 36, 8},       {"core:event", 8, 4},
                      {"core:image", 10, 5},   {"core:menu", 44, 22},     {"core:path", 18, 9},
                      {"core:resources", 2, 1}, {"core:tray", 32, 16},    {"core:webview", 36, 4},
                      {"core:window", 158, 28}, {"dialog", 10, 3},        {"global-shortcut", 10, 0},
                      {"opener", 7, 3},        {"updater", 8, 4}};
  // 13 modules plus the aggregate "core" entry make 14 keys.
  ASSERT_EQ(acl.size(), std::size(rows));
  std::size_t total = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    const auto& m = acl.at(r.key);
    EXPECT_EQ(m.permissions.size(), r.permissions);
    EXPECT_EQ(m.default_set.members.size(), r.defaults);
    EXPECT_EQ(m.default_set.identifier, "default");
    total += m.permissions.size();
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      // No permission both allows and denies, none carries a scope deny, and default sets hold
      // only allow identifiers.
      EXPECT_FALSE(!p.commands_allow.empty() && !p.commands_deny.empty()) << id;
      EXPECT_FALSE(p.scope_deny.has_value()) << id;
    }
    for (const std::string& member : m.default_set.members) {
      EXPECT_EQ(member.find("deny-"), std::string::npos) << member;
    }
  }
  // 379 is the sum of the permission counts in rows.
  EXPECT_EQ(total, 379u);
  // allow-app-hide is not in the default set, which shows that a manifest holds every shell
  // command of its module, not only the defaults.
  EXPECT_EQ(acl.at("core:app").permissions.at("allow-app-hide").commands_allow, std::vector<std::string>{"app_hide"});
  EXPECT_EQ(acl.at("core:menu").permissions.at("deny-set-as-help-menu-for-nsapp").commands_deny,
            std::vector<std::string>{"set_as_help_menu_for_nsapp"});
  // The two aliases and allow-message all resolve to the same command.
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(acl.at("dialog").permissions.at(id).commands_allow, std::vector<std::string>{"message"}) << id;
  }
}

TEST(PermissionSets, ExpansionOfSingleGrants) {
  const AclTable acl = vorkel::config::build_acl_table();
  // Resolves one reference and returns its allowed keys. Allow-only grants must leave denied
  // empty.
  const auto keys = [&](std::string_view grant) {
    auto r = vorkel::config::resolve_access(acl, {grant});
    EXPECT_TRUE(r.ok()) << grant;
    std::set<std::string> out;
    if (r) {
      for (const auto& [k, v] : r->allowed) out.insert(k);
      EXPECT_TRUE(r->denied.empty());
    }
    return out;
  };
  // An empty default set resolves to no keys rather than failing.
  EXPECT_TRUE(keys("global-shortcut:default").empty());
  // Three opener defaults give only two keys, because allow-default-urls grants a scope and no
  // command.
  EXPECT_EQ(keys("opener:default"),
            (std::set<std::string>{"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
  // 97 = 8 + 4 + 5 + 22 + 9 + 1 + 16 + 4 + 28, the nine module default sets named by core:default.
  EXPECT_EQ(keys("core:default").size(), 97u);
  EXPECT_EQ(keys("core:webview:default"),
            (std::set<std::string>{"plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
                                   "plugin:webview|webview_position", "plugin:webview|webview_size"}));
  const auto window = keys("core:window:default");
  EXPECT_EQ(window.size(), 28u);
  // None of these commands is in the window default set. Some of them come only from
  // capability_permissions.
  for (const char* c : {"close", "minimize", "maximize", "toggle_maximize", "start_dragging", "set_position",
                        "set_size"}) {
    EXPECT_EQ(window.count("plugin:window|" + std::string(c)), 0u) << c;
  }
  // A reference splits at its last colon: the window module's set, not something of "core".
  EXPECT_EQ(keys("core:window:default"), window);

  auto opener = vorkel::config::resolve_access(acl, {"opener:default"});
  ASSERT_TRUE(opener.ok());
  // The scope entries keep the stored order of allow-default-urls.
  const nlohmann::json expected = nlohmann::json::array(
      {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}});
  EXPECT_EQ(nlohmann::json(opener->module_scopes.at("opener").allow), expected);

  // A deny grant fills denied with the alias's target command, plugin:dialog|message.
  auto deny = vorkel::config::resolve_access(acl, {"dialog:deny-ask"});
  ASSERT_TRUE(deny.ok());
  EXPECT_EQ(deny->denied.count("plugin:dialog|message"), 1u);
}

TEST(PermissionSets, BadReferencesFailTheWholeResolution) {
  AclTable acl = vorkel::config::build_acl_table();
  // One bad reference fails the call even next to a good one. The cases are an unknown module, an
  // unknown permission, a misspelled set name and a reference with no module part.
  for (const char* bad : {"nope:default", "core:app:allow-nothing", "core:window:defaults", "default"}) {
    EXPECT_FALSE(vorkel::config::resolve_access(acl, {"core:default", bad}).ok()) << bad;
  }
  // Makes the dialog and opener default sets include each other, so expansion must detect the loop
  // and report it.
  acl.at("dialog").default_set.members.push_back("opener:default");
  acl.at("opener").default_set.members.push_back("dialog:default");
  const auto cycle = vorkel::config::resolve_access(acl, {"dialog:default"});
  ASSERT_FALSE(cycle.ok());
  EXPECT_NE(cycle.error().find("cycle"), std::string::npos);
}

TEST(ResolvedAccess, WhatTheCapabilityAdmits) {
  const auto& r = authority().resolved();
  // By module, 110 keys = 8 + 4 + 5 + 22 + 9 + 1 + 16 + 4 + 32 + 3 + 2 + 4 + 0. Window's 32 are
  // its 28 defaults plus close, minimize, start_dragging and toggle_maximize.
  EXPECT_EQ(r.allowed.size(), 110u);
  EXPECT_TRUE(r.denied.empty());
  EXPECT_TRUE(r.command_scopes.empty());
  // The flag is unset, which matches the matrix below: the program's own commands pass from local
  // pages without a table entry.
  EXPECT_FALSE(r.app_commands_checked);
  const std::pair<const char*, std::size_t> modules[] = {
      {"app", 8},  {"event", 4},  {"image", 5},   {"menu", 22},  {"path", 9},   {"resources", 1},
      {"tray", 16}, {"webview", 4}, {"window", 32}, {"dialog", 3}, {"opener", 2}, {"updater", 4},
      {"global-shortcut", 0}};
  for (const auto& [m, n] : modules) EXPECT_EQ(allowed_in_module(m), n) << m;

  for (const auto& [key, entries] : r.allowed) {
    ASSERT_EQ(entries.size() % 2, 0u) << key;
    for (std::size_t i = 0; i < entries.size(); i += 2) {
      EXPECT_TRUE(entries[i].origin.local) << key;
      ASSERT_TRUE(entries[i + 1].origin.remote.has_value()) << key;
      EXPECT_EQ(entries[i + 1].origin.remote->text(), "http://127.0.0.1:*/*");
      for (const auto* e : {&entries[i], &entries[i + 1]}) {
        ASSERT_EQ(e->window_patterns.size(), 1u);
        EXPECT_EQ(e->window_patterns[0].text(), "main");
        EXPECT_TRUE(e->webview_patterns.empty());
        EXPECT_FALSE(e->scope_ref.has_value());
      }
    }
  }
  // Granted by the window default set and again on its own.
  EXPECT_EQ(r.allowed.at("plugin:window|is_maximized").size(), 4u);
  // The version command is granted through the identifier derived from it in the core:app default
  // set.
  EXPECT_EQ(r.allowed.count(std::string("plugin:app|") + std::string(vorkel::config::shell_version_command)), 1u);
  ASSERT_NE(authority().module_scope("opener"), nullptr);
  EXPECT_EQ(authority().module_scope("opener")->allow.size(), 4u);
}

// One matrix row: the command, the caller's window and webview labels, the page URL, optional JSON
// arguments and the expected outcome.
struct CheckCase {
  const char* command;
  const char* window;
  const char* webview;
  std::optional<const char*> url;  // nullopt: a page the shell serves itself
  const char* args;                // JSON, or nullptr
  bool admitted;
};

TEST(AccessCheck, Matrix) {
  const std::optional<const char*> local;
  const CheckCase cases[] = {
      // Module commands from main, packaged page and the local proxy's pages (the proxy is on 5173).
      {"plugin:window|start_dragging", "main", "main", local, nullptr, true},
      {"plugin:window|start_dragging", "main", "main", "http://127.0.0.1:5173/", nullptr, true},
      {"plugin:window|start_dragging", "main", "main", "http://127.0.0.1:5173/deep/path?q=1#h", nullptr, true},
      {"plugin:window|start_dragging", "main", "main", "http://u:p@127.0.0.1:5173/", nullptr, true},
      // Another local server's page that main was navigated to gets nothing.
      {"plugin:window|start_dragging", "main", "main", "http://127.0.0.1/", nullptr, false},
      {"plugin:window|start_dragging", "main", "main", "http://127.0.0.1:5174/", nullptr, false},
      {"plugin:event|listen", "main", "main", "http://127.0.0.1:1/", nullptr, false},
      {"plugin:event|emit", "main", "main", "http://127.0.0.1:51730/", nullptr, false},
      {"plugin:dialog|message", "main", "main", "http://127.0.0.1:517/", nullptr, false},
      {"plugin:window|start_dragging", "main", "main", "http://localhost:5173/", nullptr, false},
      {"plugin:window|start_dragging", "main", "main", "https://127.0.0.1:5173/", nullptr, false},
      {"plugin:window|start_dragging", "main", "main", "ws://127.0.0.1:5173/", nullptr, false},
      {"plugin:window|start_dragging", "main", "main", "http://127.0.0.1.evil.test:80/", nullptr, false},
      {"plugin:window|start_dragging", "main", "main", "http://127.0.0.10:80/", nullptr, false},
      {"plugin:window|start_dragging", "main", "main", "http://evil.test/?http://127.0.0.1:1/", nullptr, false},
      {"plugin:window|start_dragging", "main", "main", "http://127.0.0.1:x/", nullptr, false},
      {"plugin:window|start_dragging", "main", "main", "https://example.com/", nullptr, false},
      {"plugin:window|start_dragging", "main", "main", "data:text/html,x", nullptr, false},
      // Other windows get no module command.
      {"plugin:window|start_dragging", "tray-menu", "tray-menu", local, nullptr, false},
      {"plugin:window|is_visible", "cua-stop-bar", "cua-stop-bar", local, nullptr, false},
      {"plugin:event|listen", "tray-menu", "tray-menu", "http://127.0.0.1:4/", nullptr, false},
      // Not in the table.
      {"plugin:window|set_fullscreen", "main", "main", local, nullptr, false},
      {"plugin:window|hide", "main", "main", local, nullptr, false},
      {"plugin:opener|open_path", "main", "main", local, nullptr, false},
      {"plugin:app|exit", "main", "main", local, nullptr, false},
      {"plugin:global-shortcut|register", "main", "main", local, nullptr, false},
      {"plugin:global-shortcut|unregister_all", "main", "main", local, nullptr, false},
      {"plugin:nosuchmodule|anything", "main", "main", local, nullptr, false},
      {"plugin:window", "main", "main", local, nullptr, false},
      {"plugin:Window|start_dragging", "main", "main", local, nullptr, false},
      {"plugin:opener|open_url", "main", "main", local, nullptr, true},
      {"plugin:updater|download_and_install", "main", "main", "http://127.0.0.1:5173/", nullptr, true},
      {"plugin:dialog|message", "main", "main", local, nullptr, true},
      // The program's own commands: unchecked from local pages, refused from remote ones.
      {"close_behavior_get", "main", "main", local, nullptr, true},
      {"close_behavior_get", "tray-menu", "tray-menu", local, nullptr, true},
      {"close_behavior_get", "main", "main", "http://127.0.0.1:5173/", nullptr, false},
      {"desktop_boot_ready", "main", "main", "https://example.com/", nullptr, false},
      // Guest and account views never reach the bridge, whatever they call and from where.
      {"close_behavior_get", "main", "guest-1b4e28ba-2fa1-11d2-883f-0016d3cca427", local, nullptr, false},
      {"plugin:window|start_dragging", "main", "guest-x", "http://127.0.0.1:5173/", nullptr, false},
      {"plugin:event|listen", "main", "platform-account", local, nullptr, false},
      {"desktop_boot_ready", "main", "platform-account", "https://platform.example/", nullptr, false},
      {"close_behavior_get", "other", "other", local, nullptr, false},
      {"close_behavior_get", "main", "tray-menu", local, nullptr, false},
      // The stop bar may emit its one stop event and nothing else.
      {"plugin:event|emit", "cua-stop-bar", "cua-stop-bar", "data:text/html;charset=utf-8,<p>",
       R"({"event":"cua:stop-sharing","payload":null})", true},
      {"plugin:event|emit", "cua-stop-bar", "cua-stop-bar", local, R"({"event":"cua:stop-sharing"})", true},
      {"plugin:event|emit", "cua-stop-bar", "cua-stop-bar", local, R"({"event":"zyr://open-settings"})", false},
      {"plugin:event|emit", "cua-stop-bar", "cua-stop-bar", local,
       R"({"event":"cua:stop-sharing","payload":{"x":1}})", false},
      {"plugin:event|emit", "cua-stop-bar", "cua-stop-bar", local, nullptr, false},
      {"plugin:event|emit", "cua-stop-bar", "cua-stop-bar", local, "[]", false},
      {"plugin:event|emit", "cua-stop-bar", "cua-stop-bar", "http://127.0.0.1:5/",
       R"({"event":"cua:stop-sharing"})", false},
      {"plugin:event|emit_to", "cua-stop-bar", "cua-stop-bar", local, R"({"event":"cua:stop-sharing"})", false},
      {"plugin:event|emit", "main", "guest-x", local, R"({"event":"cua:stop-sharing"})", false},
      {"plugin:event|emit", "tray-menu", "tray-menu", local, R"({"event":"cua:stop-sharing"})", false},
  };
  for (const CheckCase& c : cases) {
    const Caller caller{c.window, c.webview,
                        c.url ? std::optional<std::string_view>(*c.url) : std::optional<std::string_view>(), 5173};
    // Arguments are parsed only when given; otherwise check() gets a null pointer, and the
    // stop-bar row without arguments expects that to be refused.
    const nlohmann::json args = c.args ? nlohmann::json::parse(c.args) : nlohmann::json();
    const auto r = authority().check(c.command, caller, c.args ? &args : nullptr);
    EXPECT_EQ(r.ok(), c.admitted) << c.command << " from " << c.window << "/" << c.webview << " at "
                                  << c.url.value_or("(local)");
    if (!r.ok()) {
      // Every refusal carries the same message, whatever the reason.
      EXPECT_EQ(r.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

TEST(AccessCheck, BeforeTheProxyHasAPortNoRemotePageIsAdmitted) {
  // With no proxy port, even a URL that matches the remote pattern is refused, while a local page
  // is still admitted.
  for (const char* url : {"http://127.0.0.1:5173/", "http://127.0.0.1/", "http://127.0.0.1:1/"}) {
    const auto r = authority().check("plugin:event|listen", Caller{"main", "main", url, std::nullopt});
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), "Command plugin:event|listen not allowed by ACL");
  }
  EXPECT_TRUE(authority().check("plugin:event|listen", Caller{"main", "main", std::nullopt, std::nullopt}).ok());
}

TEST(AccessCheck, AdmissionCarriesTheMatchingEntries) {
  // Admission returns the matching entries. There is one local entry here, two remote entries for
  // is_maximized because it is granted twice, and none for a program command, which is admitted
  // without a table entry.
  const auto local = authority().check("plugin:window|start_dragging", Caller{"main", "main", std::nullopt});
  ASSERT_TRUE(local.ok());
  ASSERT_EQ(local->size(), 1u);
  EXPECT_TRUE(local->front()->origin.local);
  const auto remote = authority().check("plugin:window|is_maximized", Caller{"main", "main", "http://127.0.0.1:3/", 3});
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(remote->size(), 2u);  // granted twice
  const auto own = authority().check("locale_bootstrap", Caller{"main", "main", std::nullopt});
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(own->empty());
}

TEST(AccessCheck, DeniedEntriesWinOverAllowed) {
  // Uses a separate authority because the shared one grants no deny. dialog:deny-ask denies
  // message while dialog:default allows it; the deny wins, and open is still admitted.
  AclTable acl = vorkel::config::build_acl_table();
  auto resolved = vorkel::config::resolve_access(acl, {"dialog:default", "dialog:deny-ask"});
  ASSERT_TRUE(resolved.ok());
  const AccessAuthority a(std::move(acl), std::move(resolved.value()));
  EXPECT_FALSE(a.check("plugin:dialog|message", Caller{"main", "main", std::nullopt}).ok());
  EXPECT_TRUE(a.check("plugin:dialog|open", Caller{"main", "main", std::nullopt}).ok());
}

TEST(OpenerScope, AdmitsMailTelAndWebAddressesOnly) {
  const vorkel::config::AccessScope& scope = *authority().module_scope("opener");
  const std::pair<const char*, bool> cases[] = {
      {"mailto:someone@example.com", true}, {"tel:+4912345", true},          {"http://example.com/", true},
      {"https://example.com/a?b#c", true},   {"https://", true},               {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},       {"ftp://example.com/", false},    {"HTTPS://example.com/", false},
      {" https://example.com/", false},     {"smb://host/share", false},      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(vorkel::config::check_open_url(scope, url).ok(), ok) << url;
  // The refusal message names the URL and, when an application is given, adds "with" followed by
  // its name.
  EXPECT_EQ(vorkel::config::check_open_url(scope, "file:///x").error(), "Not allowed to open url file:///x");
  EXPECT_EQ(vorkel::config::check_open_url(scope, "vscode://x", "code").error(), "Not allowed to open url vscode://x with code");
  // A deny entry added to a copied scope refuses a URL that the allow list admits.
  vorkel::config::AccessScope denying = scope;
  denying.deny.push_back({{"url", "https://blocked.example/*"}});
  EXPECT_FALSE(vorkel::config::check_open_url(denying, "https://blocked.example/x").ok());
}

TEST(Patterns, GlobsAndUrlPatterns) {
  // Globs match the whole label and are case-sensitive. '*' matches any run of characters,
  // including none, but "a*a" still needs two a's.
  const std::tuple<const char*, const char*, bool> globs[] = {
      {"main", "main", true},   {"main", "main2", false}, {"main", "Main", false}, {"main", "", false},
      {"*", "", true},          {"guest-*", "guest-", true}, {"guest-*", "guest-abc", true},
      {"a*b*c", "abxbc", true}, {"a*b*c", "acb", false},  {"a*a", "a", false},
  };
  for (const auto& [p, t, m] : globs) EXPECT_EQ(vorkel::config::Glob::compile(p).matches(t), m) << p << " ~ " << t;

  // Each of these fails to compile: no scheme, nothing after the scheme, an empty host, a host
  // with parentheses, no path, and an empty scheme name.
  for (const char* bad : {"127.0.0.1", "http://", "http:///x", "http://(a)/*", "http://host", "://x/"}) {
    EXPECT_FALSE(vorkel::config::UrlPattern::compile(bad).ok()) << bad;
  }
  auto p = vorkel::config::UrlPattern::compile("http://127.0.0.1:*/*");
  ASSERT_TRUE(p.ok());
  // The scheme is compared without regard to case, user info is skipped, and a missing path or an
  // empty port still matches. An IPv6 host, a non-digit port, a missing "//", a backslash or a
  // space does not.
  const std::pair<const char*, bool> urls[] = {
      {"http://127.0.0.1:8080/", true},      {"HTTP://127.0.0.1:8080/x", true}, {"http://u:p@127.0.0.1:1/", true},
      {"http://127.0.0.1:8080", true},       {"http://127.0.0.1:/", true},     {"http://[::1]:8080/", false},
      {"http://127.0.0.1:80a/", false},      {"http:127.0.0.1/", false},       {"http://127.0.0.1\\@x/", false},
      {"http://127.0.0.1 :1/", false},
  };
  for (const auto& [u, m] : urls) EXPECT_EQ(p->matches(u), m) << u;
}

}  // namespace
