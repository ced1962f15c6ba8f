// The browser commands through the dispatcher on the in-memory shell.
#include <browser_guests/account.hpp>
#include <browser_guests/guests.hpp>
#include <browser_guests/state.hpp>
#include <desktop/config.hpp>
#include <sidecar/state.hpp>
#include <vk/private_folder.hpp>
#include <vk/testing/steps.hpp>
#ifdef _WIN32
#include <vk/win32_handles.hpp>
#include <vk/win32_text.hpp>
#endif

#include <lib/testing/shell_fixture.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using shelltest::Answer;
using shelltest::kNull;
using shelltest::ScratchDir;
using shelltest::Shell;
namespace bg = vorkel::browser_guests;
namespace fs = std::filesystem;

// Default placement for attach and open calls; tests that check clamping pass their own.
const json kBounds = {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}};

// A shell whose local data folder is a scratch folder.
struct Guests {
  // local is declared before shell, so the scratch folder is already constructed when make()
  // receives its path.
  explicit Guests(shelltest::ShellOptions options = {}) : shell(make(std::move(options), local.path())) {}

  static std::unique_ptr<Shell> make(shelltest::ShellOptions options, const fs::path& local) {
    // try_emplace keeps any AppLocalData path the caller already put into the options instead of
    // overwriting it.
    options.script.paths.try_emplace(webshell::BaseDir::AppLocalData, local);
    return std::make_unique<Shell>(fs::path(), std::move(options));
  }

  // Arguments go over as JSON text, as they would from the page; the Answer carries ok plus the
  // raw reply text.
  Answer call(const std::string& command, const json& args = json::object()) const {
    return shell->call(command, args.dump());
  }
  // On failure, records the expectation and returns an empty string, so the test goes on with a
  // lease that matches nothing.
  std::string acquire(const std::string& workspace = "ws") const {
    const Answer a = call("browser_acquire", {{"workspace", workspace}});
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? json::parse(a.text)["lease"].get<std::string>() : std::string();
  }
  // The default URL is a public address the guard allows, so attach succeeds unless a test picks a
  // blocked URL.
  Answer attach(const std::string& lease, const std::string& url = "https://203.0.113.7/",
                const json& bounds = kBounds) const {
    return call("browser_attach", {{"leaseId", lease}, {"initialUrl", url}, {"bounds", bounds}});
  }
  // Blocks until the sidecar boot state, with url as its proxy, is published; later guard checks
  // in these tests see that proxy.
  void publish_proxy(const std::string& url) const {
    vk::runtime::block_on(vorkel::sidecar::publish_boot_state(shell->app->state<vorkel::sidecar::SidecarState>(),
                                                             vorkel::sidecar::BootInfo{url, nullptr, "s"}));
  }
  webshell::headless::HeadlessApp& h() const { return shell->h(); }
  // Guest views are labelled "guest-" plus the lease, a label the failure tests also plant by
  // hand.
  std::optional<webshell::headless::WebviewSnapshot> view(const std::string& lease) const {
    return h().webview_snapshot("guest-" + lease);
  }

  ScratchDir local;
  std::unique_ptr<Shell> shell;
};

// A shell whose local data folder cannot be resolved, with `temp` as its temporary folder. On Linux
// there is no HOME; on Windows the known folder always resolves, so the shell answers none.
shelltest::ShellOptions without_local_data(const fs::path& temp) {
  shelltest::ShellOptions o;
  o.script.paths[webshell::BaseDir::Temp] = temp;
#ifdef _WIN32
  // On Windows the folder would otherwise resolve, so an empty path is set to make it unresolved.
  o.script.paths[webshell::BaseDir::AppLocalData] = fs::path();
#endif
  return o;
}

TEST(BrowserAcquire, WorkspaceIdentityAndPartitions) {
  Guests g;
  // Version-4 UUID shape: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    std::string workspace;
    bool ok;
  };
  std::string three_bytes;
  // 2000 copies of a three-byte sequence make 6000 bytes, over the 4096 that still passes.
  for (int i = 0; i < 2000; ++i) three_bytes += "\xE2\x82\xAC";
  // Whitespace alone is accepted. The empty string and the over-long strings both get
  // kWorkspaceRequired.
  const Case cases[] = {
      {std::string(4096, 'w'), true}, {"   ", true},  {std::string(4097, 'w'), false},
      {"", false},                    {three_bytes, false},
  };
  for (const Case& c : cases) {
    const Answer a = g.call("browser_acquire", {{"workspace", c.workspace}});
    if (!c.ok) {
      EXPECT_EQ(a, (Answer{false, std::string(bg::kWorkspaceRequired)})) << c.workspace.size();
      continue;
    }
    ASSERT_TRUE(a.ok) << a.text;
    const json j = json::parse(a.text);
    EXPECT_EQ(a.text.substr(0, 10), R"({"lease":")");  // lease first, then partition
    EXPECT_TRUE(std::regex_match(j["lease"].get<std::string>(), uuid)) << a.text;
    const std::string partition = j["partition"];
    // A 20-character prefix plus a 36-character UUID gives 56.
    ASSERT_EQ(partition.size(), 56u);
    EXPECT_EQ(partition.substr(0, 20), bg::kPartitionPrefix);
    EXPECT_TRUE(std::regex_match(partition.substr(20), uuid));
  }

  const auto lease_of = [&](const std::string& ws) { return json::parse(g.call("browser_acquire", {{"workspace", ws}}).text); };
  // Workspace names are case-sensitive: Alpha twice shares one partition but gets two leases,
  // while alpha gets its own partition.
  const json a1 = lease_of("Alpha"), a2 = lease_of("Alpha"), a3 = lease_of("alpha");
  EXPECT_EQ(a1["partition"], a2["partition"]);
  EXPECT_NE(a1["lease"], a2["lease"]);
  EXPECT_NE(a1["partition"], a3["partition"]);
  // The partition's UUID is its own, not reused from the first lease.
  EXPECT_NE(a1["partition"].get<std::string>().substr(20), a1["lease"].get<std::string>());
  // Releasing every lease keeps the workspace's partition for the run.
  EXPECT_EQ(g.call("browser_release", {{"leaseId", a1["lease"]}}), kNull);
  EXPECT_EQ(g.call("browser_release", {{"leaseId", a2["lease"]}}), kNull);
  EXPECT_EQ(lease_of("Alpha")["partition"], a1["partition"]);

  // The next run starts the workspace on a new partition.
  Guests next;
  // A second Guests builds a new shell, so nothing from the first shell's run carries over.
  EXPECT_NE(json::parse(next.call("browser_acquire", {{"workspace", "Alpha"}}).text)["partition"], a1["partition"]);
}

TEST(BrowserAcquire, ConcurrentAcquiresOfANewWorkspaceShareOnePartition) {
  Guests g;
  constexpr int kCalls = 16;
  std::vector<Answer> answers(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&, i] { answers[i] = g.call("browser_acquire", {{"workspace", "fresh"}}); });
  for (auto& t : threads) t.join();
  std::set<std::string> partitions, leases;
  for (const Answer& a : answers) {
    ASSERT_TRUE(a.ok) << a.text;
    partitions.insert(json::parse(a.text)["partition"]);
    leases.insert(json::parse(a.text)["lease"]);
  }
  // Sixteen racing first acquires of one workspace agree on a single partition, yet each still
  // gets a distinct lease.
  EXPECT_EQ(partitions.size(), 1u);
  EXPECT_EQ(leases.size(), static_cast<std::size_t>(kCalls));
}

TEST(BrowserRelease, UnknownTwiceAndNeverAttached) {
  Guests g;
  EXPECT_EQ(g.call("browser_release", {{"leaseId", "nope"}}), kNull);
  const std::string lease = g.acquire();
  // Records are cleared so the check below sees only what the two releases did.
  g.h().clear_records();
  EXPECT_EQ(g.call("browser_release", {{"leaseId", lease}}), kNull);
  // Releasing a lease that is already released still answers null.
  EXPECT_EQ(g.call("browser_release", {{"leaseId", lease}}), kNull);
  EXPECT_TRUE(g.h().records().empty());  // no call into the shell

  const std::string attached = g.acquire();
  ASSERT_EQ(g.attach(attached), kNull);
  ASSERT_TRUE(g.view(attached));
  // Releasing an attached lease closes its view, after which attach treats the lease as unknown.
  EXPECT_EQ(g.call("browser_release", {{"leaseId", attached}}), kNull);
  EXPECT_FALSE(g.view(attached));
  EXPECT_EQ(g.attach(attached), (Answer{false, std::string(bg::kUnknownLease)}));
}

TEST(BrowserPartitionDir, LocalDataOrPrivateTemporaryFolder) {
  ScratchDir temp;
  Guests g;
  // With local data resolved, the folder sits under browser-partitions and is not flagged as a
  // private base.
  const auto dir = bg::browser_partition_dir(*g.shell->app, "zyr-sidebar-browser-x");
  EXPECT_EQ(dir.path, g.local.path() / "browser-partitions" / "zyr-sidebar-browser-x");
  EXPECT_FALSE(dir.private_base);
  EXPECT_FALSE(fs::exists(g.local.path() / "browser-partitions"));  // creates nothing

  // With no local data folder, attach falls back to vorkel/browser-partitions inside the temporary
  // folder, creates it, and makes vorkel private.
  Shell unresolved(fs::path(), without_local_data(temp.path()));
  const std::string lease = json::parse(unresolved.call("browser_acquire", R"({"workspace":"w"})").text)["lease"];
  ASSERT_EQ(unresolved.call("browser_attach", json{{"leaseId", lease}, {"initialUrl", "about:blank"}, {"bounds", kBounds}}.dump()),
            kNull);
  const auto snap = unresolved.h().webview_snapshot("guest-" + lease);
  ASSERT_TRUE(snap && snap->data_directory);
  EXPECT_EQ(snap->data_directory->parent_path(), temp.path() / "vorkel" / "browser-partitions");
  EXPECT_TRUE(fs::is_directory(*snap->data_directory));
  EXPECT_TRUE(vk::text::is_private_folder(temp.path() / "vorkel"));
#ifndef _WIN32
  // On POSIX, the fallback folder allows the owner only (read, write and execute for the owner,
  // nothing for others).
  EXPECT_EQ(fs::status(temp.path() / "vorkel").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

// Without a private fallback folder no web view is built: its data would lie where others reach it.
TEST(BrowserPartitionDir, NoPrivateFallbackFolderFailsTheView) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& vorkel, const fs::path& elsewhere)> plant;
  };
  // Each plant puts something at the fallback path that make_private_folder refuses. That
  // refusal's text then ends both the attach and the open answers.
  std::vector<Case> plants = {
      {"a file", [](const fs::path& v, const fs::path&) { vk::testing::write_file(v, "x"); }},
  };
#ifdef _WIN32
  // (No link there: wine makes no symbolic links, and Windows only for the privileged.)
  plants.push_back({"a folder of this user that everyone may enter", [](const fs::path& v, const fs::path&) {
    // Security text naming the current user as owner, with a protected list granting everyone full
    // access, inherited by children. The folder therefore exists but is not private.
    auto security = vk::win32::security_from_text(L"O:" + vk::win32::current_user_sid().value() + L"D:P(A;OICI;FA;;;WD)");
    ASSERT_TRUE(security) << security.error();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security->get(), FALSE};
    ASSERT_TRUE(::CreateDirectoryW(v.c_str(), &attributes)) << vk::text::system_error_text(::GetLastError());
  }});
#else
  // The link points at elsewhere, which must still be empty afterwards, showing that nothing was
  // written through it.
  plants.insert(plants.begin(), {"a link to another folder", [](const fs::path& v, const fs::path& e) {
                                   fs::create_directory_symlink(e, v);
                                 }});
#endif
  for (const Case& c : plants) {
    SCOPED_TRACE(c.what);
    ScratchDir temp, elsewhere;
    const fs::path vorkel = temp.path() / "vorkel";
    c.plant(vorkel, elsewhere.path());
    const auto reason = vk::text::make_private_folder(vorkel);  // follows nothing, changes nothing
    ASSERT_FALSE(reason.ok());

    // The shell is built after the plant, so its fallback path is the planted one.
    Shell unresolved(fs::path(), without_local_data(temp.path()));
    const std::string lease = json::parse(unresolved.call("browser_acquire", R"({"workspace":"w"})").text)["lease"];
    EXPECT_EQ(unresolved.call("browser_attach",
                              json{{"leaseId", lease}, {"initialUrl", "about:blank"}, {"bounds", kBounds}}.dump()),
              (Answer{false, std::string(bg::kAttachFailed) + reason.error()}));
    EXPECT_EQ(unresolved.call("platform_open", json{{"page", "usage"}, {"bounds", kBounds}}.dump()),
              (Answer{false, std::string(bg::kOpenFailed) + reason.error()}));
    // Neither failed command reached the window: no child web view was added.
    EXPECT_EQ(unresolved.h().count("window.add_child_webview"), 0u);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // The failed attach left the lease free: a second one fails the same way, not as attached.
    EXPECT_EQ(unresolved.call("browser_attach", json{{"leaseId", lease}, {"initialUrl", "about:blank"}, {"bounds", kBounds}}.dump()).text,
              std::string(bg::kAttachFailed) + reason.error());
  }
}

TEST(BrowserAttach, StateMachine) {
  Guests g;
  const auto attach_records = [&] { return g.h().count("window.add_child_webview"); };
  // An unknown lease fails as unknown even though "foo" is not a valid URL, so attach checks the
  // lease before the URL.
  EXPECT_EQ(g.attach("unknown", "foo"), (Answer{false, std::string(bg::kUnknownLease)}));

  const std::string lease = g.acquire("ws");
  // Each failure leaves the lease free, so a later attach makes the view.
  EXPECT_EQ(g.attach(lease, "foo"), (Answer{false, "Invalid guest URL: relative URL without a base"}));
  EXPECT_EQ(g.attach(lease, "http://[::1/"), (Answer{false, "Invalid guest URL: invalid IPv6 address"}));
  // A file URL gets the same kLocalHostBlocked text as a proxy address does.
  EXPECT_EQ(g.attach(lease, "file:///etc/passwd"), (Answer{false, std::string(bg::kLocalHostBlocked)}));
  g.publish_proxy("http://127.0.0.1:51234/");
  // The proxy is published after acquire, yet attach already refuses it, here spelled as
  // localhost.
  EXPECT_EQ(g.attach(lease, "http://localhost:51234/"), (Answer{false, std::string(bg::kLocalHostBlocked)}));
  EXPECT_EQ(attach_records(), 0u);

  // The URL is normalised: scheme and host are lowercased and the default port is dropped. A width
  // of 0 and a height of -3 become 1, while x -5 and y 2.5 pass through unchanged.
  ASSERT_EQ(g.attach(lease, "HTTPS://Example.COM:443/a", {{"x", -5}, {"y", 2.5}, {"width", 0}, {"height", -3}}), kNull);
  auto v = g.view(lease);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->window_label, "main");
  EXPECT_EQ(v->url, "https://example.com/a");
  EXPECT_EQ(v->bounds, (webshell::LogicalRect{-5, 2.5, 1, 1}));
  // A second acquire of ws reads back the workspace partition that names the view's data folder.
  const std::string partition = json::parse(g.call("browser_acquire", {{"workspace", "ws"}}).text)["partition"];
  EXPECT_EQ(v->data_directory, g.local.path() / "browser-partitions" / partition);
  EXPECT_TRUE(fs::is_directory(*v->data_directory));
  // The guest view is built with local ports refused.
  EXPECT_TRUE(v->refuse_local_ports);

  EXPECT_EQ(g.attach(lease), kNull);  // already attached: nothing made
  EXPECT_EQ(attach_records(), 1u);
}

TEST(BrowserAttach, FailuresOfTheShellFreeTheLease) {
  shelltest::ShellOptions no_main;
  no_main.with_main = false;
  Guests g(no_main);
  const std::string lease = g.acquire();
  // With no main window, attach answers kMainWindowNotFound.
  EXPECT_EQ(g.attach(lease), (Answer{false, std::string(bg::kMainWindowNotFound)}));

  Guests shell;
  const std::string taken = shell.acquire();
  // A view already carries the label: the shell refuses the new one.
  auto main = shell.shell->app->get_window("main");
  webshell::ChildWebviewConfig c;
  c.label = "guest-" + taken;
  ASSERT_TRUE(main->add_child_webview(c).ok());
  const Answer a = shell.attach(taken);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text.rfind(bg::kAttachFailed, 0), 0u) << a.text;
  EXPECT_GT(a.text.size(), bg::kAttachFailed.size());
  // Once the planted view is closed, the same lease attaches, so the failed attempt did not leave
  // it marked as attached.
  ASSERT_TRUE(shell.shell->app->get_webview(c.label)->close().ok());
  EXPECT_EQ(shell.attach(taken), kNull);
}

TEST(BrowserAttach, ConcurrentAttachesMakeOneView) {
  Guests g;
  const std::string lease = g.acquire();
  constexpr int kCalls = 8;
  std::vector<Answer> answers(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) threads.emplace_back([&, i] { answers[i] = g.attach(lease); });
  for (auto& t : threads) t.join();
  for (const Answer& a : answers) EXPECT_EQ(a, kNull);
  // Eight racing attaches all answer null, yet the shell was asked to add a view once.
  EXPECT_EQ(g.h().count("window.add_child_webview"), 1u);
  EXPECT_TRUE(g.view(lease));
}

TEST(BrowserNavigate, UrlChecksComeFirstAndTheGuardSeesLaterProxies) {
  Guests g;
  g.shell->listen(std::string(bg::kStateChangedEvent));
  g.shell->listen(std::string(bg::kOpenRequestedEvent));
  const auto navigate = [&](const std::string& lease, const std::string& url) {
    return g.call("browser_navigate", {{"leaseId", lease}, {"url", url}});
  };
  // navigate checks the URL before the lease: an unknown lease still gets the URL errors, and with
  // a good URL it answers null.
  EXPECT_EQ(navigate("unknown", "foo"), (Answer{false, "Invalid guest URL: relative URL without a base"}));
  EXPECT_EQ(navigate("unknown", "ftp://203.0.113.7/"), (Answer{false, std::string(bg::kLocalHostBlocked)}));
  EXPECT_EQ(navigate("unknown", "https://203.0.113.7/"), kNull);

  const std::string lease = g.acquire();
  EXPECT_EQ(navigate(lease, "https://203.0.113.7/"), kNull);  // not attached: nothing
  ASSERT_EQ(g.attach(lease, "about:blank"), kNull);
  const std::string label = "guest-" + lease;
  // Attached before the boot: the proxy published afterwards is still refused inside the guest.
  EXPECT_EQ(navigate(lease, "http://127.0.0.1:51234/"), kNull);
  // Before publish, the future proxy address loads like any other.
  EXPECT_EQ(g.view(lease)->url, "http://127.0.0.1:51234/");
  g.publish_proxy("http://127.0.0.1:51234/");
  // After publish, the command refuses the same URL. The guest's own navigation filter now refuses
  // the proxy port too, while port 51235 passes.
  EXPECT_EQ(navigate(lease, "http://127.0.0.1:51234/"), (Answer{false, std::string(bg::kLocalHostBlocked)}));
  EXPECT_FALSE(g.h().navigation_allowed(label, "http://localhost:51234/api"));
  EXPECT_FALSE(g.h().navigation_allowed(label, "ftp://203.0.113.7/"));
  EXPECT_TRUE(g.h().navigation_allowed(label, "http://localhost:51235/"));
  // A load the page starts itself is reported as loading true, then false, with its URL.
  g.h().page_load(label, "https://203.0.113.7/p");

  // Navigations refused inside the guest become open-requested events carrying the URL, ordered
  // between the state changes.
  const std::vector<std::string> expected = {
      R"(zyr://browser-state-changed {"lease":")" + lease + R"(","loading":true,"url":"http://127.0.0.1:51234/"})",
      R"(zyr://browser-state-changed {"lease":")" + lease + R"(","loading":false,"url":"http://127.0.0.1:51234/"})",
      R"(zyr://browser-open-requested {"lease":")" + lease + R"(","url":"http://localhost:51234/api"})",
      R"(zyr://browser-open-requested {"lease":")" + lease + R"(","url":"ftp://203.0.113.7/"})",
      R"(zyr://browser-state-changed {"lease":")" + lease + R"(","loading":true,"url":"https://203.0.113.7/p"})",
      R"(zyr://browser-state-changed {"lease":")" + lease + R"(","loading":false,"url":"https://203.0.113.7/p"})",
  };
  // drain delivers the queued events before they are read.
  g.h().drain();
  auto events = g.shell->events_in_main();
  // The first attach's own load of about:blank comes first when the shell reports it.
  std::erase_if(events, [](const std::string& e) { return e.find("about:blank") != std::string::npos; });
  EXPECT_EQ(events, expected);
}

TEST(GuestPlacement, CommandsOnAGuestAndOnNone) {
  shelltest::ShellOptions o;
  Guests g(o);
  const std::string lease = g.acquire();
  ASSERT_EQ(g.attach(lease), kNull);
  const std::string label = "guest-" + lease;
  const auto bounds = [&](const json& b) { return g.call("browser_set_bounds", {{"leaseId", lease}, {"bounds", b}}); };

  ASSERT_EQ(g.call("browser_set_visible", {{"leaseId", lease}, {"visible", false}}), kNull);
  // Bounds also accept an array of four numbers.
  EXPECT_EQ(bounds(json::array({10, 20, 300, 200})), kNull);
  EXPECT_EQ(g.view(lease)->bounds, (webshell::LogicalRect{10, 20, 300, 200}));
  EXPECT_FALSE(g.view(lease)->visible);  // placing a hidden guest leaves it hidden
  // Keys may come in any order and an extra z is ignored. 1e1 is 10, and width 0 and height -4
  // become 1.
  EXPECT_EQ(bounds({{"height", -4}, {"width", 0}, {"z", 1}, {"x", -7.5}, {"y", 1e1}}), kNull);
  EXPECT_EQ(g.view(lease)->bounds, (webshell::LogicalRect{-7.5, 10, 1, 1}));
  // Three numbers, or a string coordinate, fail and leave the earlier bounds in place.
  EXPECT_EQ(bounds(json::array({1, 2, 3})).ok, false);
  EXPECT_EQ(bounds({{"x", "10"}, {"y", 0}, {"width", 1}, {"height", 1}}).ok, false);
  EXPECT_EQ(g.view(lease)->bounds, (webshell::LogicalRect{-7.5, 10, 1, 1}));  // nothing moved
  EXPECT_EQ(g.call("browser_set_visible", {{"leaseId", lease}, {"visible", true}}), kNull);
  EXPECT_TRUE(g.view(lease)->visible);

  struct Case {
    std::string direction;
    Answer answer;
    std::string script;  // the one evaluated, or "" for none
  };
  // Lowercase back, forward and reload each evaluate one script. Any other direction fails with
  // itself echoed after the colon, even when empty.
  const Case cases[] = {
      {"back", kNull, "history.back()"},
      {"forward", kNull, "history.forward()"},
      {"reload", kNull, "location.reload()"},
      {"Back", {false, "Unsupported browser history action: Back"}, ""},
      {"", {false, "Unsupported browser history action: "}, ""},
  };
  for (const Case& c : cases) {
    const std::size_t before = g.view(lease)->scripts.size();
    EXPECT_EQ(g.call("browser_history", {{"leaseId", lease}, {"direction", c.direction}}), c.answer) << c.direction;
    const auto scripts = g.view(lease)->scripts;
    EXPECT_EQ(scripts.size(), before + (c.script.empty() ? 0 : 1)) << c.direction;
    if (!c.script.empty()) EXPECT_EQ(scripts.back(), c.script);
  }
  // An evaluation error set for the guest's label becomes the command's answer text.
  g.h().edit_script([&](webshell::headless::Script& s) { s.eval_errors[label] = "the page is gone"; });
  EXPECT_EQ(g.call("browser_history", {{"leaseId", lease}, {"direction", "reload"}}), (Answer{false, "the page is gone"}));

  // A lease never handed out, one never attached, and one released: null, nothing done.
  const std::string free_lease = g.acquire();
  const std::string released = g.acquire();
  ASSERT_EQ(g.attach(released), kNull);
  ASSERT_EQ(g.call("browser_release", {{"leaseId", released}}), kNull);
  // Placement and history commands on these leases answer null and make no shell call, even for an
  // unsupported direction.
  for (const std::string& l : {std::string("never"), free_lease, released}) {
    g.h().clear_records();
    EXPECT_EQ(g.call("browser_set_bounds", {{"leaseId", l}, {"bounds", kBounds}}), kNull);
    EXPECT_EQ(g.call("browser_set_visible", {{"leaseId", l}, {"visible", true}}), kNull);
    EXPECT_EQ(g.call("browser_history", {{"leaseId", l}, {"direction", "Back"}}), kNull);
    EXPECT_TRUE(g.h().records().empty()) << l;
  }
}

TEST(AccountView, StatesTimesCommands) {
  Guests g;
  const auto& app = g.shell->app;
  const auto open = [&](const std::string& page, const json& b = kBounds) {
    return g.call("platform_open", {{"page", page}, {"bounds", b}});
  };
  const auto snap = [&] { return g.h().webview_snapshot("platform-account"); };
  // The origin comes from configuration, so the expected URLs are built from it.
  const std::string origin(vorkel::config::account_site_origin());

  // Page names are exact: an underscore, a capital or an empty name is refused, while top-up maps
  // to the path /top_up.
  for (const std::string page : {"top_up", "Usage", ""})
    EXPECT_EQ(open(page), (Answer{false, "Unsupported platform page: " + page}));
  // none
  EXPECT_EQ(g.call("platform_set_bounds", {{"bounds", kBounds}}), kNull);
  EXPECT_EQ(g.call("platform_close"), kNull);
  EXPECT_EQ(g.h().count("window.add_child_webview"), 0u);
  // The first open creates platform-account at origin/usage, with clamped bounds and its own
  // folder under browser-partitions.
  ASSERT_EQ(open("usage", {{"x", 1}, {"y", 2}, {"width", 0}, {"height", -1}}), kNull);
  ASSERT_TRUE(snap());
  EXPECT_EQ(snap()->url, origin + "/usage");
  EXPECT_EQ(snap()->bounds, (webshell::LogicalRect{1, 2, 1, 1}));
  EXPECT_EQ(snap()->data_directory, g.local.path() / "browser-partitions" / "platform-account");
  EXPECT_TRUE(snap()->refuse_local_ports);
  EXPECT_EQ(g.h().count("webview.show"), 0u);  // no show after create

  // open
  ASSERT_TRUE(app->get_webview("platform-account")->hide().ok());
  EXPECT_EQ(open("top-up", json::array({5, 6, 70, 80})), kNull);
  EXPECT_EQ(snap()->url, origin + "/top_up");
  EXPECT_EQ(snap()->bounds, (webshell::LogicalRect{5, 6, 70, 80}));
  EXPECT_TRUE(snap()->visible);
  EXPECT_EQ(g.h().count("window.add_child_webview"), 1u);
  EXPECT_EQ(g.call("platform_set_bounds", {{"bounds", json::array({0, 0, 9, 9})}}), kNull);
  EXPECT_EQ(snap()->bounds, (webshell::LogicalRect{0, 0, 9, 9}));
  EXPECT_EQ(g.call("platform_close"), kNull);
  EXPECT_FALSE(snap());
  // Closing again, with nothing open, still answers null.
  EXPECT_EQ(g.call("platform_close"), kNull);

  // stale: the view went away by other means
  ASSERT_EQ(open("usage"), kNull);
  // The view is closed behind the commands' back. set_bounds then makes no shell call, and the
  // next open builds a fresh view.
  ASSERT_TRUE(app->get_webview("platform-account")->close().ok());
  g.h().clear_records();
  EXPECT_EQ(g.call("platform_set_bounds", {{"bounds", kBounds}}), kNull);
  EXPECT_TRUE(g.h().records().empty());
  ASSERT_EQ(open("usage"), kNull);  // makes a new view on the same folder
  EXPECT_EQ(snap()->data_directory, g.local.path() / "browser-partitions" / "platform-account");
  ASSERT_TRUE(app->get_webview("platform-account")->close().ok());
  EXPECT_EQ(g.call("platform_close"), kNull);  // forgets the label
  g.h().clear_records();
  EXPECT_EQ(g.call("platform_set_bounds", {{"bounds", kBounds}}), kNull);
  EXPECT_TRUE(g.h().records().empty());
}

TEST(AccountView, FailuresKeepTheLabel) {
  shelltest::ShellOptions no_main;
  no_main.with_main = false;
  Guests g(no_main);
  // Without a main window the answer is plain text, with no prefix.
  EXPECT_EQ(g.call("platform_open", {{"page", "usage"}, {"bounds", kBounds}}), (Answer{false, "Main window not found"}));

  Guests shell;
  auto main = shell.shell->app->get_window("main");
  webshell::ChildWebviewConfig c;
  c.label = "platform-account";
  // A planted view carrying the account label makes open fail with kOpenFailed plus the shell's
  // text.
  ASSERT_TRUE(main->add_child_webview(c).ok());
  const Answer a = shell.call("platform_open", {{"page", "usage"}, {"bounds", kBounds}});
  EXPECT_EQ(a.text.rfind(bg::kOpenFailed, 0), 0u) << a.text;
  // No label was stored, so close leaves the other view alone.
  EXPECT_EQ(shell.call("platform_close"), kNull);
  EXPECT_TRUE(shell.h().webview_snapshot("platform-account"));

  // A configured origin that does not parse gives the parser's text.
  EXPECT_EQ(bg::platform_page_url("https://[x", "usage").error(), "invalid IPv6 address");
  // On an origin that parses, top-up becomes the path /top_up.
  EXPECT_EQ(bg::platform_page_url("https://a.example", "top-up").value(), "https://a.example/top_up");
}

TEST(AccountView, TwoOpensAtOnceMakeOneView) {
  Guests g;
  std::thread t1([&] { EXPECT_EQ(g.call("platform_open", {{"page", "usage"}, {"bounds", kBounds}}), kNull); });
  std::thread t2([&] { EXPECT_EQ(g.call("platform_open", {{"page", "top-up"}, {"bounds", kBounds}}), kNull); });
  t1.join();
  t2.join();
  // Two concurrent opens for different pages both answer null, and a single view is made.
  EXPECT_EQ(g.h().count("window.add_child_webview"), 1u);
}

}  // namespace
