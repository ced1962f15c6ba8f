#include "updater_plugin.hpp"

#include "download_buffer.hpp"

#include "minisign_signer.hpp"
#include "test_server.hpp"
#include "update_manifest.hpp"
#include "zip_writer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <vk/testing/steps.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace webshell::updater;
using vk::http::testing::Reply;
using webshell::updater::testing::update_manifest;

namespace {

TEST(UpdateManifest, ReadsTheEntryForTheTarget) {
  struct Case {
    std::string what;
    std::string json;
    std::string error;  // empty: reads
  };
  const std::string sig = "untrusted comment: x\nAAAA\ntrusted comment: y\nBBBB\n";
  const std::vector<Case> cases = {
      {"plain", update_manifest("1.2.0", "https://u/a.exe", sig), ""},
      {"leading v", update_manifest("v1.2.0-rc.1", "https://u/a.exe", sig), ""},
      {"null notes", update_manifest("1.2.0", "https://u/a.exe", sig, "windows-x86_64", "null"), ""},
      {"other target only", update_manifest("1.2.0", "https://u/a.exe", sig, "darwin-aarch64"),
       "update manifest has no entry for windows-x86_64"},
      {"bad version", update_manifest("V1.2.0", "https://u/a.exe", sig),
       "update manifest version is not a semantic version"},
      {"no platforms", R"({"version":"1.2.0"})", "update manifest has no platforms"},
      {"signature not base64", R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"https://u","signature":"%%"}}})",
       "update manifest signature is not Base64"},
      {"url missing", R"({"version":"1.2.0","platforms":{"windows-x86_64":{"signature":""}}})",
       "update manifest entry has no address"},
      {"upper-case scheme", update_manifest("1.2.0", "HTTPS://u/a.exe", sig), ""},
      {"http address", update_manifest("1.2.0", "http://u/a.exe", sig), "update manifest address must use https"},
      {"address without a scheme", update_manifest("1.2.0", "u/a.exe", sig), "update manifest address must use https"},
      {"notes as number", update_manifest("1.2.0", "https://u/a.exe", sig, "windows-x86_64", "3"),
       "update manifest notes are not a text"},
      {"array", "[]", "update manifest is not a JSON object"},
      // The reason keeps the position but quotes nothing from the manifest.
      {"broken after an address", R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"https://u/a"x}}})",
       "update manifest is not JSON: parse error at line 1, column 70: "
       "syntax error while parsing object - invalid literal"},
      {"address as a repeated key", R"({"version":"1.2.0","https://u/a":1,"https://u/a":2})",
       "update manifest is not JSON: duplicate key"},
  };
  for (const auto& c : cases) {
    auto r = parse_update_manifest(c.json, "windows-x86_64");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(r->signature, sig) << c.what;
      EXPECT_TRUE(r->url.ends_with("://u/a.exe"));
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  EXPECT_EQ(
      parse_update_manifest(update_manifest("v1.2.0-rc.1", "https://u", sig), "windows-x86_64")->version.to_string(),
      "1.2.0-rc.1");
}

struct RecordingInstaller : Installer {
  std::vector<std::vector<std::uint8_t>> installed;
  std::optional<std::string> error;
  vk::runtime::Task<vk::Result<void>> install(std::vector<std::uint8_t> bytes) override {
    installed.push_back(std::move(bytes));
    if (error) co_return vk::error(*error);
    co_return vk::Result<void>();
  }
};

class UpdaterPlugin : public ::testing::Test {
 protected:
  void SetUp() override { vk::runtime::start({2, 2}); }
  void TearDown() override { vk::runtime::shutdown(); }

  std::shared_ptr<Plugin> plugin(std::string version = "1.0.8", std::uint64_t max_download = kMaxUnsizedDownload) {
    PluginConfig c{.pubkey = signer.public_key_base64(),
                   .endpoints = {"https://configured.example/latest.json"},
                   .current_version = std::move(version),
                   .target = "windows-x86_64",
                   .ca_file = ca.ca_file(),
                   .user_agent = "Vorkel-Desktop/1.0.8",
                   .max_download = max_download};
    return std::make_shared<Plugin>(std::move(c), installer);
  }
  // The plug-in as pages reach it: the manifest at /latest.json.
  PluginConfig page_config() {
    return PluginConfig{.pubkey = signer.public_key_base64(),
                        .endpoints = {server.url("/latest.json")},
                        .current_version = "1.0.8",
                        .target = "windows-x86_64",
                        .ca_file = ca.ca_file()};
  }
  vk::Result<std::shared_ptr<webshell::Update>> check(const std::string& path, std::chrono::milliseconds timeout = 5s,
                                                      std::uint64_t max_download = kMaxUnsizedDownload) {
    auto updater = plugin("1.0.8", max_download)->build({.endpoints = {server.url(path)}, .timeout = timeout});
    if (!updater) return vk::Error{updater.error()};
    return vk::runtime::block_on((*updater)->check());
  }

  vk::http::testing::TestCa ca;
  vk::http::testing::TestServer server{&ca};
  vk::minisign::testing::Signer signer;
  std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
};

TEST_F(UpdaterPlugin, CheckAnswersUpdateNoneOrError) {
  const std::string body(5000, 'u');
  const std::string sig = signer.sign(body);
  struct Case {
    std::string what;
    Reply reply;
    std::string outcome;  // "none", "update <version> <notes>", or the error's start
  };
  const std::vector<Case> cases = {
      {"newer", Reply{.body = update_manifest("v1.2.0", server.url("/u.exe"), sig, "windows-x86_64", "\"  Fixes\\n\"")},
       "update 1.2.0   Fixes\n"},
      {"no content", Reply{.status = 204}, "none"},
      {"same version", Reply{.body = update_manifest("1.0.8", server.url("/u.exe"), sig)}, "none"},
      {"older", Reply{.body = update_manifest("1.0.7", server.url("/u.exe"), sig)}, "none"},
      {"server error", Reply{.status = 500}, "update endpoint answered HTTP 500"},
      {"not found", Reply{.status = 404}, "update endpoint answered HTTP 404"},
      {"unreadable", Reply{.body = "{"}, "update manifest is not JSON"},
      {"no entry", Reply{.body = update_manifest("1.2.0", server.url("/u.exe"), sig, "linux-aarch64")},
       "update manifest has no entry for windows-x86_64"},
  };
  for (const auto& c : cases) {
    server.route("/latest.json", c.reply);
    auto r = check("/latest.json");
    std::string got;
    if (!r) {
      got = r.error();
    } else if (!*r) {
      got = "none";
    } else {
      got = "update " + (*r)->version() + " " + (*r)->notes().value_or("<none>");
    }
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.what << ": " << got;
  }
  for (const auto& r : server.requests()) EXPECT_EQ(r.user_agent, "Vorkel-Desktop/1.0.8");
}

TEST_F(UpdaterPlugin, RefusesWhatItCannotTrust) {
  auto p = plugin();
  auto refused = p->build({.endpoints = {"http://127.0.0.1/latest.json"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "update endpoint must use https");

  PluginConfig bad{.pubkey = "not a key", .current_version = "1.0.8"};
  auto no_key = Plugin(bad, installer).build({.endpoints = {server.url("/m")}});
  ASSERT_FALSE(no_key.ok());
  EXPECT_TRUE(no_key.error().starts_with("invalid updater pubkey")) << no_key.error();

  // The manifest request is bounded by the time-out; a redirect to http is not followed.
  server.route("/slow", Reply{.body = std::string(1000, ' '), .stall_after = 10});
  auto slow = check("/slow", 300ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().starts_with("curl error 28")) << slow.error();
  server.route("/moved", Reply::redirect("http://127.0.0.1:9/latest.json"));
  auto moved = check("/moved");
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(moved.error().starts_with("curl error")) << moved.error();
}

TEST_F(UpdaterPlugin, DownloadVerifiesBeforeHandingOverAndInstallUsesTheInstaller) {
  const std::string body(300 * 1024, 'b');
  struct Case {
    std::string what;
    std::string served;
    std::string signature;
    std::string outcome;  // "ok" or the error's start
  };
  vk::minisign::testing::Signer stranger;
  const std::vector<Case> cases = {
      {"signed", body, signer.sign(body), "ok"},
      // The release feed's path checks setup programs in blocks and so refuses it: one rule for both.
      {"signed without prehash", body, signer.sign(body, {.prehash = false}),
       "update signature verification failed: the signature signs the data itself"},
      {"tampered", body + "!", signer.sign(body), "update signature verification failed"},
      {"other key", body, stranger.sign(body), "update signature verification failed"},
      {"broken signature file", body, "untrusted comment: only\n", "update signature verification failed"},
  };
  for (const auto& c : cases) {
    server.route("/u.exe", Reply{.body = c.served});
    server.route("/latest.json", Reply{.body = update_manifest("1.2.0", server.url("/u.exe"), c.signature)});
    auto update = check("/latest.json");
    ASSERT_TRUE(update.ok() && *update) << c.what;
    std::uint64_t seen = 0;
    std::optional<std::uint64_t> total;
    auto bytes = vk::runtime::block_on((*update)->download([&](std::size_t n, std::optional<std::uint64_t> t) {
      seen += n;
      total = t;
    }));
    if (c.outcome == "ok") {
      ASSERT_TRUE(bytes.ok()) << c.what << ": " << bytes.error();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), body);
      EXPECT_EQ(seen, body.size());
      EXPECT_EQ(total, body.size());
    } else {
      ASSERT_FALSE(bytes.ok()) << c.what;
      EXPECT_TRUE(bytes.error().starts_with(c.outcome)) << c.what << ": " << bytes.error();
      // Never an address in the text: a signature problem is not a network problem.
      EXPECT_EQ(bytes.error().find("http"), std::string::npos) << bytes.error();
    }
  }

  server.route("/u.exe", Reply{.status = 503});
  server.route("/latest.json", Reply{.body = update_manifest("1.2.0", server.url("/u.exe"), signer.sign(body))});
  auto update = check("/latest.json");
  auto failed = vk::runtime::block_on((*update)->download({}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "update download answered HTTP 503");

  installer->error = "setup refused";
  auto installed = vk::runtime::block_on((*update)->install({1, 2, 3}));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "setup refused");
  ASSERT_EQ(installer->installed.size(), 1u);
  EXPECT_EQ(installer->installed[0], (std::vector<std::uint8_t>{1, 2, 3}));
}

// The program's download tells a cancelled transfer from a failed one by its kind.
TEST_F(UpdaterPlugin, ACancelledDownloadSaysSo) {
  namespace asio = boost::asio;
  const std::string body(300000, 'c');
  server.route("/stall.exe", Reply{.body = body, .stall_after = 1000});
  server.route("/latest.json", Reply{.body = update_manifest("1.2.0", server.url("/stall.exe"), signer.sign(body))});
  auto update = check("/latest.json");
  ASSERT_TRUE(update.ok() && *update);
  const auto strand = asio::make_strand(vk::runtime::worker_executor());
  asio::cancellation_signal signal;
  std::promise<vk::Result<std::vector<std::uint8_t>>> done;
  const auto download = [&]() -> vk::runtime::Task<void> { done.set_value(co_await (*update)->download({})); };
  asio::co_spawn(strand, download(), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  ASSERT_TRUE(vk::testing::eventually([&] {
    const auto log = server.requests();
    return std::any_of(log.begin(), log.end(), [](const auto& r) { return r.path == "/stall.exe"; });
  }));
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto got = done.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  const auto result = got.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error_kind(), vk::ErrorKind::cancelled) << result.error();
  EXPECT_EQ(result.error(), "transfer cancelled");
}

// What the plug-in reads is bounded: the manifest by its constant, a download by the configured limit
// (lowered here) whether or not the answer declares its length.
TEST_F(UpdaterPlugin, BodiesAreBoundedAtTheirLimits) {
  const std::string base = update_manifest("1.2.0", server.url("/u.exe"), signer.sign("x"));
  for (std::uint64_t extra : {0, 1}) {
    server.route("/latest.json", Reply{.body = base + std::string(kMaxManifestBody - base.size() + extra, ' ')});
    auto r = check("/latest.json");
    if (extra == 0) {
      EXPECT_TRUE(r.ok() && *r) << (r ? "none" : r.error());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "update manifest is larger than 1048576 bytes");
    }
  }

  constexpr std::uint64_t limit = 4096;
  struct Case {
    std::string what;
    std::size_t size;
    bool declared;
    std::string outcome;  // "ok" or the error
  };
  const std::vector<Case> cases = {
      {"undeclared, at the limit", limit, false, "ok"},
      {"undeclared, one byte more", limit + 1, false, "update download is larger than 4096 bytes"},
      {"declared, at the limit", limit, true, "ok"},
      {"declared, one byte more", limit + 1, true, "update download is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    const std::string body(c.size, 'd');
    server.route("/u.exe", Reply{.body = body, .content_length = c.declared});
    server.route("/latest.json", Reply{.body = update_manifest("1.2.0", server.url("/u.exe"), signer.sign(body))});
    auto update = check("/latest.json", 5s, limit);
    ASSERT_TRUE(update.ok() && *update) << c.what;
    auto bytes = vk::runtime::block_on((*update)->download({}));
    if (c.outcome == "ok") {
      ASSERT_TRUE(bytes.ok()) << c.what << ": " << bytes.error();
      EXPECT_EQ(bytes->size(), c.size) << c.what;
    } else {
      ASSERT_FALSE(bytes.ok()) << c.what;
      EXPECT_EQ(bytes.error(), c.outcome) << c.what;
    }
  }
}

// A download held in memory never holds much more than its bytes: the declared length is reserved
// once, and without one it grows by at most a step (a doubling vector would hold up to twice the body,
// and near the bound its old copy besides). Odd chunk sizes cross the block edges.
TEST(DownloadBuffer, HoldsLittleMoreThanItsBytes) {
  constexpr std::uint64_t step = 4096;
  struct Case {
    std::string what;
    std::size_t size;
    std::size_t chunk;
    bool declared;
  };
  const std::vector<Case> cases = {
      {"declared", 10 * step + 123, 1000, true},
      {"undeclared, small chunks", 10 * step + 123, 1000, false},
      {"undeclared, chunks larger than a step", 10 * step + 123, 3 * step + 5, false},
      {"undeclared, within one block", 700, 100, false},
      {"empty", 0, 1, true},
  };
  for (const auto& c : cases) {
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
    DownloadBuffer buffer(step);
    const std::optional<std::uint64_t> declared = c.declared ? std::optional<std::uint64_t>(c.size) : std::nullopt;
    for (std::size_t at = 0; at < body.size(); at += c.chunk) {
      buffer.append(std::string_view(body).substr(at, c.chunk), declared);
      if (c.declared) {
        EXPECT_EQ(buffer.held(), c.size) << c.what << " at " << at;
      } else {
        EXPECT_LT(buffer.held() - buffer.size(), step) << c.what << " at " << at;
      }
    }
    EXPECT_EQ(buffer.size(), c.size) << c.what;
    const auto bytes = buffer.take();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), body) << c.what;
    EXPECT_LT(bytes.capacity() - bytes.size(), step) << c.what;
    EXPECT_EQ(buffer.size(), 0u) << c.what;
    EXPECT_EQ(buffer.held(), 0u) << c.what;
  }
}

// The page's own commands: check hands out an id, the other three act on it.
TEST_F(UpdaterPlugin, PageCommands) {
  const std::string body(2000, 'p');
  server.route("/u.exe", Reply{.body = body});
  server.route("/latest.json", Reply{.body = update_manifest("1.3.0", server.url("/u.exe"), signer.sign(body))});
  PluginConfig c{.pubkey = signer.public_key_base64(),
                 .endpoints = {server.url("/latest.json")},
                 .current_version = "1.0.8",
                 .target = "windows-x86_64",
                 .ca_file = ca.ca_file()};
  Plugin p(c, installer);
  // The app's one table: an image the page already holds takes id 1, so updates share the numbering.
  auto table = std::make_shared<webshell::ResourceTable>();
  const webshell::ResourceId image = table->add(std::make_shared<webshell::ImageResource>(webshell::RgbaImage{}));
  auto call = [&](const std::string& command, const std::string& args) {
    std::promise<std::pair<bool, std::string>> done;
    auto got = done.get_future();
    p.serve(table, "main", command, args, [&done](bool ok, std::string text) { done.set_value({ok, std::move(text)}); });
    return got.get();
  };
  using R = std::pair<bool, std::string>;
  EXPECT_EQ(call("check", "{}"), R(true, R"({"rid":2,"currentVersion":"1.0.8","version":"1.3.0","body":"Fixes"})"));
  EXPECT_EQ(call("install", R"({"rid":2})"), R(false, "the update has not been downloaded"));
  EXPECT_EQ(call("download", R"({"rid":2})"), R(true, "null"));
  EXPECT_EQ(call("install", R"({"rid":1})"), R(false, "unknown update resource 1"));  // the image
  EXPECT_EQ(call("install", R"({"rid":2})"), R(true, "null"));
  ASSERT_EQ(installer->installed.size(), 1u);
  EXPECT_EQ(installer->installed[0].size(), body.size());
  EXPECT_EQ(call("install", R"({"rid":2})"), R(false, "unknown update resource 2"));
  EXPECT_NE(table->get(image), nullptr);
  EXPECT_EQ(call("check", "{}").second, R"({"rid":3,"currentVersion":"1.0.8","version":"1.3.0","body":"Fixes"})");
  EXPECT_EQ(call("download_and_install", R"({"rid":3})"), R(true, "null"));
  EXPECT_EQ(installer->installed.size(), 2u);
  EXPECT_EQ(call("download", R"({"rid":"3"})").first, false);
  // A page that lets go of an update's id cannot act on it any more.
  EXPECT_EQ(call("check", "{}").second, R"({"rid":4,"currentVersion":"1.0.8","version":"1.3.0","body":"Fixes"})");
  EXPECT_TRUE(table->close(4));
  EXPECT_EQ(call("download", R"({"rid":4})"), R(false, "unknown update resource 4"));
  EXPECT_EQ(call("rollback", "{}"), R(false, "unsupported updater command: rollback"));
  server.route("/latest.json", Reply{.status = 204});
  EXPECT_EQ(call("check", "{}"), R(true, "null"));
}

// The page's transfers have no cancel of their own: a stalled one ends at its time-out, a second
// download of an update on its way is refused, stalled ones never hold up the program's own check
// (they run on threads of their own), and closing the plug-in (the program) ends every one.
TEST_F(UpdaterPlugin, PageTransfersEndAndNeverStarveTheProgram) {
  const std::string body(300000, 'p');
  const std::string sig = signer.sign(body);
  server.route("/stall.exe", Reply{.body = body, .stall_after = 1000});
  // Each check offers another version, all of them stalling.
  std::atomic<int> minor{3};
  server.route("/latest.json", [&](const vk::http::testing::LoggedRequest&) {
    return Reply{.body = update_manifest("1." + std::to_string(minor.load()) + ".0", server.url("/stall.exe"), sig)};
  });
  struct Case {
    std::string what;
    std::chrono::seconds stall_timeout;
    int downloads;    // of distinct updates, each with a check of its own
    bool same_twice;  // a second download of the first update
  };
  const std::vector<Case> cases = {
      {"stalled download, time-out lowered", 1s, 1, false},
      {"two downloads of one update", 600s, 1, true},
      {"eight stalled downloads, then the program's check", 600s, 8, false},
  };
  for (const auto& c : cases) {
    PluginConfig config = page_config();
    config.page_stall_timeout = c.stall_timeout;
    auto p = std::make_shared<Plugin>(config, installer);
    auto table = std::make_shared<webshell::ResourceTable>();
    using R = std::pair<bool, std::string>;
    auto call = [&](const std::string& command, const std::string& args) {
      auto done = std::make_shared<std::promise<R>>();
      auto got = done->get_future();
      p->serve(table, "main", command, args, [done](bool ok, std::string text) { done->set_value({ok, std::move(text)}); });
      return got;
    };
    std::vector<unsigned long> rids;
    for (int i = 0; i < c.downloads; ++i) {
      minor = 3 + i;
      auto checked = call("check", "{}").get();
      ASSERT_TRUE(checked.first) << c.what << ": " << checked.second;
      rids.push_back(std::stoul(checked.second.substr(checked.second.find("\"rid\":") + 6)));
    }
    const auto stall_requests = [&] {
      const auto log = server.requests();
      return std::count_if(log.begin(), log.end(), [](const auto& r) { return r.path == "/stall.exe"; });
    };
    const auto stalls_before = stall_requests();
    std::vector<std::future<R>> downloads;
    for (auto rid : rids) downloads.push_back(call("download", R"({"rid":)" + std::to_string(rid) + "}"));
    if (c.same_twice) {
      // Asked once the first is on its way: two asked at once may start in either order.
      ASSERT_TRUE(vk::testing::eventually([&] { return stall_requests() > stalls_before; })) << c.what;
      auto second = call("download", R"({"rid":1})");
      ASSERT_EQ(second.wait_for(20s), std::future_status::ready) << c.what;
      EXPECT_EQ(second.get(), R(false, "update 1.3.0 is already being downloaded")) << c.what;
    }
    if (c.downloads == 8) {
      auto updater = p->build({.endpoints = {server.url("/latest.json")}, .timeout = 5s});
      ASSERT_TRUE(updater.ok());
      auto found = vk::runtime::block_on(vk::runtime::with_timeout(20s, (*updater)->check()));
      ASSERT_TRUE(found.has_value()) << c.what << ": the program's check never answered";
      EXPECT_TRUE(found->ok()) << c.what;
    }
    if (c.stall_timeout == 1s) {
      ASSERT_EQ(downloads[0].wait_for(20s), std::future_status::ready) << c.what << ": the stall never ended it";
      EXPECT_FALSE(downloads[0].get().first) << c.what;
      continue;
    }
    for (auto& d : downloads) EXPECT_NE(d.wait_for(100ms), std::future_status::ready) << c.what;
    p.reset();  // the program closes
    for (auto& d : downloads) {
      ASSERT_EQ(d.wait_for(20s), std::future_status::ready) << c.what << ": closing did not end it";
      EXPECT_FALSE(d.get().first) << c.what;
    }
  }
}

// A page's calls on a plug-in of its own, answered through futures.
struct PageCalls {
  std::shared_ptr<Plugin> plugin;
  std::shared_ptr<webshell::ResourceTable> table = std::make_shared<webshell::ResourceTable>();
  using R = std::pair<bool, std::string>;
  std::future<R> call(const std::string& page, const std::string& command, const std::string& args = "{}") {
    auto done = std::make_shared<std::promise<R>>();
    auto got = done->get_future();
    plugin->serve(table, page, command, args, [done](bool ok, std::string text) { done->set_value({ok, std::move(text)}); });
    return got;
  }
  static std::string rid_of(const R& checked) { return checked.second.substr(checked.second.find("\"rid\":") + 6, 1); }
};

// A page's transfers end: a trickle below the minimum rate (its window lowered here), and everything
// a page started once the page has gone, which also closes what it was handed, so that the reloaded
// page may download the same update at once.
TEST_F(UpdaterPlugin, PageTransfersEndWithTheirPageAndBelowTheMinimumRate) {
  const std::string body(300000, 'p');
  server.route("/latest.json", Reply{.body = update_manifest("1.3.0", server.url("/u.exe"), signer.sign(body))});
  PluginConfig config = page_config();
  config.page_min_bytes = 1000;
  config.page_rate_window = 1s;
  PageCalls page{std::make_shared<Plugin>(config, installer)};
  const auto downloads_asked = [&] {
    const auto log = server.requests();
    return std::count_if(log.begin(), log.end(), [](const auto& r) { return r.path == "/u.exe"; });
  };

  // One byte each 50 ms after the first thousand: the stall time-out (30 s) never comes.
  server.route("/u.exe", Reply{.body = body, .stall_after = 1000, .trickle = 50ms});
  auto checked = page.call("main", "check").get();
  ASSERT_TRUE(checked.first) << checked.second;
  auto trickled = page.call("main", "download", R"({"rid":)" + PageCalls::rid_of(checked) + "}");
  ASSERT_EQ(trickled.wait_for(20s), std::future_status::ready) << "the trickle never ended it";
  EXPECT_EQ(trickled.get(), PageCalls::R(false, "fewer than 1000 bytes arrived in 1000 ms"));

  // The page reloads while its download stalls (the minimum rate as the product has it).
  server.route("/u.exe", Reply{.body = body, .stall_after = 1000});
  page.plugin = std::make_shared<Plugin>(page_config(), installer);
  checked = page.call("main", "check").get();
  const std::string old_rid = PageCalls::rid_of(checked);
  const auto asked = downloads_asked();
  auto old_download = page.call("main", "download", R"({"rid":)" + old_rid + "}");
  ASSERT_TRUE(vk::testing::eventually([&] { return downloads_asked() > asked; }));
  auto other_page = page.call("other", "check").get();  // another web view's page stays
  page.plugin->page_gone("main");
  ASSERT_EQ(old_download.wait_for(20s), std::future_status::ready) << "the page's going did not end it";
  EXPECT_FALSE(old_download.get().first);
  EXPECT_EQ(page.table->get(static_cast<webshell::ResourceId>(std::stoul(old_rid))), nullptr);
  EXPECT_NE(page.table->get(static_cast<webshell::ResourceId>(std::stoul(PageCalls::rid_of(other_page)))), nullptr);
  // The new page's download of that version is on its way, not refused.
  checked = page.call("main", "check").get();
  auto new_download = page.call("main", "download", R"({"rid":)" + PageCalls::rid_of(checked) + "}");
  ASSERT_TRUE(vk::testing::eventually([&] { return downloads_asked() > asked + 1; }));
  EXPECT_NE(new_download.wait_for(100ms), std::future_status::ready);
  page.plugin.reset();
  ASSERT_EQ(new_download.wait_for(20s), std::future_status::ready);
}

// A newer download of an update frees the bytes an earlier one kept, and checks against a stalled
// manifest run side by side up to the bound; past it they are refused at once, not queued.
TEST_F(UpdaterPlugin, PageDownloadsKeepOneCopyAndPageCallsAreBounded) {
  const std::string body(300000, 'p');
  server.route("/u.exe", Reply{.body = body});
  server.route("/latest.json", Reply{.body = update_manifest("1.3.0", server.url("/u.exe"), signer.sign(body))});
  PageCalls page{std::make_shared<Plugin>(page_config(), installer)};
  std::vector<std::string> rids;
  for (int round = 0; round < 3; ++round) {
    auto checked = page.call("main", "check").get();
    ASSERT_TRUE(checked.first) << checked.second;
    rids.push_back(PageCalls::rid_of(checked));
    EXPECT_EQ(page.call("main", "download", R"({"rid":)" + rids.back() + "}").get(), PageCalls::R(true, "null"));
  }
  for (std::size_t i = 0; i + 1 < rids.size(); ++i) {
    EXPECT_EQ(page.call("main", "install", R"({"rid":)" + rids[i] + "}").get(),
              PageCalls::R(false, "the update has not been downloaded"))
        << rids[i];
  }

  // The checks start from the install's answer: the call answered has left the bound by then.
  server.route("/latest.json", Reply{.body = std::string(1000, ' '), .stall_after = 10});
  const auto manifests_asked = [&] {
    const auto log = server.requests();
    return std::count_if(log.begin(), log.end(), [](const auto& r) { return r.path == "/latest.json"; });
  };
  const auto before = manifests_asked();
  std::vector<std::future<PageCalls::R>> checks;
  std::promise<PageCalls::R> installed;
  page.plugin->serve(page.table, "main", "install", R"({"rid":)" + rids.back() + "}", [&](bool ok, std::string text) {
    for (int i = 0; i < 24; ++i) checks.push_back(page.call("main", "check"));
    installed.set_value({ok, std::move(text)});
  });
  EXPECT_EQ(installed.get_future().get(), PageCalls::R(true, "null"));
  // Side by side, not one behind the other: more than one check waits on the stalled manifest at once
  // (how many reach it within the wait depends on the threads the machine gives them).
  ASSERT_TRUE(vk::testing::eventually([&] { return manifests_asked() >= before + 2; }))
      << manifests_asked() - before << " checks asked at once";
  int refused = 0;
  for (auto& c : checks) {
    if (c.wait_for(0s) != std::future_status::ready) continue;
    EXPECT_EQ(c.get(), PageCalls::R(false, "too many update calls are running; try again once one has ended"));
    ++refused;
  }
  EXPECT_EQ(refused, 24 - static_cast<int>(Plugin::kMaxPageCalls));
  EXPECT_LE(manifests_asked() - before, static_cast<std::ptrdiff_t>(Plugin::kMaxPageCalls));
  page.plugin.reset();
}

TEST(UpdateInstall, TakesTheSetupProgramOutOfAnArchive) {
  vk::testing::ScratchDir scratch;
  const auto dir = scratch / "unzip";
  std::filesystem::create_directories(dir);
  const std::string program(70000, 'p');
  struct Case {
    std::string what;
    std::vector<vk::zip::testing::EntryPlan> entries;
    std::string error;  // empty: the program comes out
  };
  const std::vector<Case> cases = {
      {"zstd", {{.name = "readme.txt", .data = "hi"}, {.name = "Vorkel-setup.exe", .data = program, .method = 93}}, ""},
      {"xz", {{.name = "bin/Vorkel-setup.exe", .data = program, .method = 95}}, ""},
      {"a name that climbs out stays inside", {{.name = "../../evil.exe", .data = program, .method = 8}}, ""},
      {"none", {{.name = "readme.txt", .data = "hi"}}, "update archive holds no setup program"},
      {"two", {{.name = "a.exe", .data = "1"}, {.name = "b.exe", .data = "2"}},
       "update archive holds more than one setup program"},
  };
  for (const auto& c : cases) {
    vk::zip::testing::ZipWriter w;
    for (const auto& e : c.entries) w.add(e);
    const std::string zip = w.finish();
    auto got = unpack_update(std::vector<std::uint8_t>(zip.begin(), zip.end()), dir);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
      EXPECT_EQ(got->parent_path(), dir) << c.what;
      std::ifstream in(*got, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), program) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.parent_path() / "evil.exe"));
}

// A shell script as the setup program; the Windows form starts the test child (windows/tests).
#ifndef _WIN32
TEST(UpdateInstall, StartsABareSetupProgram) {
  vk::testing::ScratchDir scratch;
  const auto dir = scratch.path();
  const std::string script = "#!/bin/sh\necho started > \"$(dirname \"$0\")/started\"\n";
  auto program = unpack_update(std::vector<std::uint8_t>(script.begin(), script.end()), dir);
  ASSERT_TRUE(program.ok()) << program.error();
  ASSERT_TRUE(start_program(*program).ok());
  for (int i = 0; i < 200 && !std::filesystem::exists(dir / "started"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(dir / "started"));
  auto gone = start_program(dir / "missing.exe");
  ASSERT_FALSE(gone.ok());
}
#endif

// Every download of an update, the page's and the program's own, ends once it falls behind the minimum
// average over the whole transfer: a burst and then silence keeps the stall time-out and the minimum
// rate of a window away, but not this (its first 2 s free here: the head must come first on a busy machine).
TEST_F(UpdaterPlugin, EveryDownloadKeepsTheMinimumAverage) {
  const std::string body(300000, 'b');
  server.route("/burst.exe", Reply{.body = body, .stall_after = 17 * 1024});
  server.route("/latest.json", Reply{.body = update_manifest("1.3.0", server.url("/burst.exe"), signer.sign(body))});
  PluginConfig config = page_config();
  config.average_grace = 2s;
  const std::string bound = "transfer timed out: below the minimum average rate over the whole transfer, 65536 bytes a "
                            "second after the first 2 s (17408 bytes in ";
  for (bool page : {true, false}) {
    auto p = std::make_shared<Plugin>(config, installer);
    std::string text;
    if (page) {
      auto table = std::make_shared<webshell::ResourceTable>();
      const auto call = [&](const std::string& command, const std::string& args) {
        std::promise<std::pair<bool, std::string>> done;
        auto got = done.get_future();
        p->serve(table, "main", command, args, [&done](bool ok, std::string t) { done.set_value({ok, std::move(t)}); });
        return got.get();
      };
      ASSERT_TRUE(call("check", "{}").first);
      const auto answer = call("download", R"({"rid":1})");
      EXPECT_FALSE(answer.first);
      text = answer.second;
    } else {
      auto updater = p->build({.endpoints = {server.url("/latest.json")}, .timeout = 5s});
      ASSERT_TRUE(updater.ok());
      auto found = vk::runtime::block_on((*updater)->check());
      ASSERT_TRUE(found.ok() && *found);
      auto got = vk::runtime::block_on((*found)->download({}));
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error_kind(), vk::ErrorKind::timed_out);
      text = got.error();
    }
    EXPECT_TRUE(text.starts_with(bound)) << page << ": " << text;
  }
}

// What the pages' downloads hold together is bounded, on their way and kept: past it a download is
// refused with a text that says so, and once kept bytes go another fits again.
TEST_F(UpdaterPlugin, ThePagesDownloadsAreBoundedTogether) {
  const std::string body(2000, 'h');
  std::atomic<int> minor{3};
  server.route("/u.exe", Reply{.body = body});
  server.route("/latest.json", [&](const vk::http::testing::LoggedRequest&) {
    return Reply{
        .body = update_manifest("1." + std::to_string(minor.load()) + ".0", server.url("/u.exe"), signer.sign(body))};
  });
  PluginConfig config = page_config();
  config.page_downloads_held = 3000;
  Plugin p(config, installer);
  auto table = std::make_shared<webshell::ResourceTable>();
  using R = std::pair<bool, std::string>;
  const auto call = [&](const std::string& command, const std::string& args) {
    std::promise<R> done;
    auto got = done.get_future();
    p.serve(table, "main", command, args, [&done](bool ok, std::string t) { done.set_value({ok, std::move(t)}); });
    return got.get();
  };
  const R refused(false,
                  "update download refused: the pages' update downloads would hold more than 3000 bytes together; "
                  "try again once one has ended");
  ASSERT_TRUE(call("check", "{}").first);  // 1.3.0, rid 1
  minor = 4;
  ASSERT_TRUE(call("check", "{}").first);  // 1.4.0, rid 2
  EXPECT_EQ(call("download", R"({"rid":1})"), R(true, "null"));
  EXPECT_EQ(call("download", R"({"rid":2})"), refused);
  // A second download of a kept update counts beside the bytes it is to replace.
  EXPECT_EQ(call("download", R"({"rid":1})"), refused);
  EXPECT_TRUE(table->close(1));
  EXPECT_EQ(call("download", R"({"rid":2})"), R(true, "null"));
  EXPECT_EQ(call("install", R"({"rid":2})"), R(true, "null"));
  EXPECT_EQ(call("download_and_install", R"({"rid":2})"), R(false, "unknown update resource 2"));
  minor = 5;
  ASSERT_TRUE(call("check", "{}").first);  // rid 3: installing gave the bytes back
  EXPECT_EQ(call("download", R"({"rid":3})"), R(true, "null"));
}

}  // namespace
