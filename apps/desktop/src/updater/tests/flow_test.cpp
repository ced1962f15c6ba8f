/*
 * Drives the updater's flow end to end against the fixture: quiet, interactive and start-up
 * checks, manifest endpoints before the release feed, feed downloads with their mirror and
 * signature fallbacks, plug-in downloads, installation, cancellation and channel changes at many
 * steps. A test arranges server routes and fake plug-in answers, then runs a command to its end
 * with block_on or spawns it and waits on journal lines. It then reads the presentation payloads,
 * the state's candidate, installer_path and downloaded_update, the server's request log and the
 * scratch folder. check_progress strips a download's own progress events, checking their order and
 * spacing, and returns what followed them; settle waits out the re-checks that channel changes
 * start.
 */
#include "flow_fixture.hpp"
#include "update_manifest.hpp"

#include <updater/operation.hpp>
#include <updater_plugin.hpp>
#include <vk/json.hpp>
#include <vk/private_folder.hpp>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

namespace vorkel::updater::testing {
namespace {

namespace fs = std::filesystem;
using webshell::updater::testing::update_manifest;

// Letters only, and fixed for a given n, so bodies, signatures and file comparisons repeat between
// runs. For i = 251 the index is (1757 + 1) % 26 = 16, giving 'q'.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A missing file reads as an empty string, so a comparison fails rather than the test throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Index of the first journal line that starts with `prefix`, or npos.
std::size_t line_of(const std::vector<std::string>& lines, const std::string& prefix) {
  // npos when absent; in EXPECT_LT(line_of(a), line_of(b)) a missing a therefore fails as well,
  // while a missing b passes.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) return i;
  }
  return std::string::npos;
}

// The payload as to_json writes it, keys in order phase, version, releaseNotes, totalBytes.
// ("1.1.0", 5) gives
// {"phase":"available","version":"1.1.0","releaseNotes":"Notes","totalBytes":5}.
std::string available_json(const std::string& version, std::size_t size) {
  return R"({"phase":"available","version":")" + version + R"(","releaseNotes":"Notes","totalBytes":)" +
         std::to_string(size) + "}";
}

// The download's own events: "downloading" at 0, progress below 100 with growing byte counts, at least
// the throttle's interval apart; answers the events after them.
std::vector<std::string> check_progress(const Journal& journal, const std::string& version,
                                        std::optional<std::uint64_t> total) {
  // Lines and times are read by two locked calls; index i matches across them as long as no line
  // is added between the two.
  const auto lines = journal.lines();
  const auto times = journal.times();
  const std::string prefix = "event zyr://updates-presentation ";
  std::vector<std::string> rest;
  // Per address (the byte counts start again from 0), the progress events are at least the
  // throttle's interval apart where they are made; the journal stamps each a little later, by as much
  // as a busy machine delays a call, so a run's span may fall short of its gaps by one interval.
  struct Run {
    std::chrono::steady_clock::time_point first, last;
    int gaps = 0;
  };
  // The progress events of the current address, from its first event's stamp to its last, with the
  // number of gaps between them.
  std::optional<Run> run;
  const auto check_run = [&] {
    // gaps events spaced by at least 120 ms span at least (gaps - 1) × 120 ms once one interval of
    // slack is allowed for late stamping: 3 gaps need last - first of 240 ms or more.
    if (run) EXPECT_GE(run->last - run->first + 120ms, run->gaps * 120ms) << run->gaps << " gaps";
  };
  std::uint64_t last_bytes = 0;
  bool started = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(prefix)) continue;
    const auto status = *vk::json::parse_strict(lines[i].substr(prefix.size()));
    // Other phases before the first downloading event belong to the check and are skipped; after
    // it they are the download's outcome.
    if (status["phase"] != "downloading") {
      if (started) rest.push_back(lines[i].substr(prefix.size()));
      continue;
    }
    EXPECT_EQ(status["version"], version);
    // The first downloading event is the 0 % one with 0 bytes; its total is checked only when the
    // caller passes one, as for a feed release with a known size.
    if (!started) {
      started = true;
      EXPECT_EQ(status["percent"], 0.0);
      EXPECT_EQ(status["downloadedBytes"], 0u);
      if (total) {
        EXPECT_EQ(status["totalBytes"], *total);
      }
      continue;
    }
    // A progress event after an outcome has been collected would be progress landing after the
    // end.
    EXPECT_TRUE(rest.empty()) << "progress after the end: " << lines[i];
    // percent is left out when no total is known; when present it stays at or below 99, the ready
    // status alone carrying 100.
    if (status.contains("percent")) EXPECT_LE(status["percent"].get<double>(), 99.0) << lines[i];
    const auto bytes = status["downloadedBytes"].get<std::uint64_t>();
    // A count that does not grow is taken as a new address's transfer, such as the mirror after
    // the feed address: the finished run is checked and a new one begins.
    if (bytes <= last_bytes) {  // the next address starts again from 0
      check_run();
      run.reset();
    }
    last_bytes = bytes;
    if (run) {
      ++run->gaps;
      run->last = times[i];
    } else {
      run = Run{times[i], times[i]};
    }
  }
  // The last run is checked here, since no reset follows it.
  check_run();
  EXPECT_TRUE(started) << "no downloading event";
  return rest;
}

TEST_F(UpdaterFlow, FeedReleaseFromCheckToStartedSetupProgram) {
  // A 300 KiB body, published and signed with the fixture's key.
  const std::string body = pattern(300 * 1024);
  publish("v1.1.0", "app-setup.exe", body);
  auto state = make_state(make_env());

  // With nothing stored the press checks: it answers null, and the journal shows checking then
  // available with the feed's size.
  auto answer = vk::runtime::block_on(updates_open(state));
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(journal.phases(), (std::vector<std::string>{R"({"phase":"checking"})", available_json("1.1.0", body.size())}));

  journal.clear();
  // A press in "available" downloads; the ready status adds percent 100 to the version, notes and
  // total.
  ASSERT_TRUE(vk::runtime::block_on(updates_open(state)).ok());
  const std::string ready = R"({"phase":"ready","version":"1.1.0","percent":100.0,"releaseNotes":"Notes","totalBytes":)" +
                            std::to_string(body.size()) + "}";
  EXPECT_EQ(check_progress(journal, "1.1.0", body.size()), std::vector<std::string>{ready});
  const auto lines = journal.lines();
  // The sidecar lock must come before ready; a missing lock line also fails here since line_of
  // gives npos.
  EXPECT_LT(line_of(lines, "sidecar lock"), line_of(lines, "event zyr://updates-presentation {\"phase\":\"ready\""));

  // The setup program lands in <temp>/vorkel-updates/<version>/<asset name>, through a ".part"
  // file that no longer exists once ready is shown.
  const fs::path root = temp / "vorkel-updates";
  EXPECT_EQ(read_file(root / "1.1.0" / "app-setup.exe"), body);
  EXPECT_FALSE(fs::exists(root / "1.1.0" / "app-setup.exe.part"));
#ifdef _WIN32
  // On Windows the updates root is checked as a private folder; elsewhere its mode must be exactly
  // 0700.
  EXPECT_TRUE(vk::text::is_private_folder(root));
#else
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  // Every request of the run, lookup, asset and signature, names the package version in its user
  // agent.
  for (const auto& r : server.requests()) EXPECT_EQ(r.user_agent, "Vorkel-Desktop/1.0.8") << r.target;

  journal.clear();
  // A press in "ready" installs, in this order: installing, sidecar shutdown, start of the setup
  // program, exit approval, exit with 0.
  answer = vk::runtime::block_on(updates_open(state));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{
                                 R"(event zyr://updates-presentation {"phase":"installing","version":"1.1.0","percent":100.0})",
                                 "shutdown", "start app-setup.exe", "approve", "exit 0"}));
  // The installer path is taken out of the state by the install, so a later press cannot start it
  // again.
  EXPECT_FALSE((vk::runtime::block_on(state->installer_path.copy())).has_value());
}

TEST_F(UpdaterFlow, QuietAndInteractiveChecks) {
  // publish's body "12345" is 5 bytes, hence totalBytes 5.
  const std::string newer = available_json("1.1.0", 5);
  struct Case {
    std::string what;
    std::optional<Reply> latest;  // none: the release is published
    bool quiet;
    std::vector<std::string> phases;
  };
  // Quiet checks skip "checking" and show nothing on failure; interactive ones show checking then
  // the outcome. A 404 on the latest release means none, a 500 is a network failure, and a release
  // without an installer asset is a plain check failure.
  const std::vector<Case> cases = {
      {"update, quiet", std::nullopt, true, {newer}},
      {"update", std::nullopt, false, {R"({"phase":"checking"})", newer}},
      {"none, quiet", Reply{.status = 404}, true, {R"({"phase":"idle"})"}},
      {"none", Reply{.status = 404}, false, {R"({"phase":"checking"})", R"({"phase":"idle","upToDate":true,"checkedAt":)"}},
      {"failure, quiet", Reply{.status = 500}, true, {}},
      {"failure", Reply{.status = 500}, false, {R"({"phase":"checking"})", R"({"phase":"error","failure":"check-network"})"}},
      {"no installer", Reply{.body = R"({"tag_name":"v2.0.0","prerelease":false,"draft":false,"assets":[]})"}, false,
       {R"({"phase":"checking"})", R"({"phase":"error","failure":"check"})"}},
  };
  for (const auto& c : cases) {
    publish("v1.1.0", "app-setup.exe", "12345");
    if (c.latest) server.route("/repos/vorkel/desk/releases/latest", *c.latest);
    auto env = make_env();
    // With no key the plug-in's manifests are not asked, so the release feed alone decides.
    env->pubkey.reset();  // the release feed alone
    auto state = make_state(env);
    // An earlier candidate survives a failed check and is replaced or dropped otherwise.
    vk::runtime::block_on(state->candidate.set(UpdateCandidate(FeedCandidate{.version = "1.0.9"})));
    journal.clear();
    run(run_update_check(state, c.quiet));
    const auto phases = journal.phases();
    ASSERT_EQ(phases.size(), c.phases.size()) << c.what;
    // Compared by prefix, since the up-to-date status ends in a checkedAt clock value.
    for (std::size_t i = 0; i < phases.size(); ++i) EXPECT_TRUE(phases[i].starts_with(c.phases[i])) << c.what << ": " << phases[i];
    const auto kept = vk::runtime::block_on(state->candidate.copy());
    // A failure or a release without an installer keeps the earlier 1.0.9 candidate, "none" drops
    // it, and an offer replaces it with 1.1.0.
    if (c.what.starts_with("failure") || c.what == "no installer") {
      ASSERT_TRUE(kept.has_value()) << c.what;
      EXPECT_EQ(candidate_version(*kept), "1.0.9");
    } else if (c.what.starts_with("none")) {
      EXPECT_FALSE(kept.has_value()) << c.what;
    } else {
      ASSERT_TRUE(kept.has_value()) << c.what;
      EXPECT_EQ(candidate_version(*kept), "1.1.0");
    }
  }
}

TEST_F(UpdaterFlow, StartupCheckRunsOnlyWhenStillIdle) {
  publish("v1.1.0", "app-setup.exe", "12345");
  auto state = make_state(make_env());
  // The start-up check is quiet: the only event is the available status, with no checking before
  // it.
  run(startup_update_check(state));
  EXPECT_EQ(journal.phases(), std::vector<std::string>{available_json("1.1.0", 5)});

  journal.clear();
  auto busy = make_state(make_env());
  // A state already showing "checking" is not idle, so the start-up check emits nothing further.
  run(emit_update_presentation(busy, status_checking()));
  run(startup_update_check(busy));
  EXPECT_EQ(journal.phases(), std::vector<std::string>{R"({"phase":"checking"})"});
}

TEST_F(UpdaterFlow, ManifestsFirstThenTheReleaseFeed) {
  // The check asks these endpoints in order; each case lists which of them it expects to have been
  // asked.
  const auto endpoints = release_endpoints(make_env()->feed, "stable");
  auto update = std::make_shared<FakeUpdate>();
  update->v = "1.2.0";
  // White-space notes count as none, so the mirror's offer shows version 1.2.0 with no
  // releaseNotes.
  update->n = "  \n ";
  // The feed has no latest release, so a check that falls through to it ends up to date.
  server.route("/repos/vorkel/desk/releases/latest", Reply{.status = 404});
  struct Case {
    std::string what;
    std::vector<std::optional<vk::Result<std::shared_ptr<webshell::Update>>>> answers;  // none: transport error
    std::vector<std::string> asked;
    std::size_t feed_requests;
    std::string outcome;
  };
  using R = vk::Result<std::shared_ptr<webshell::Update>>;
  // A transport error or a manifest error moves on to the next endpoint and, after the last, to
  // the feed (one lookup request); a null update from the site ends the check without the mirror
  // or the feed; an update from the mirror is offered without the feed.
  const std::vector<Case> cases = {
      {"both fail, the feed has nothing", {std::nullopt, R(vk::error("update manifest has no entry for windows-x86_64"))},
       endpoints, 1, R"({"phase":"idle","upToDate":true)"},
      {"site says none", {R(std::shared_ptr<webshell::Update>())}, {endpoints[0]}, 0, R"({"phase":"idle","upToDate":true)"},
      {"mirror has it", {std::nullopt, R(std::shared_ptr<webshell::Update>(update))}, endpoints, 0,
       R"({"phase":"available","version":"1.2.0"})"},
  };
  for (const auto& c : cases) {
    {
      vk::MutexLock lock(plugin.mu);
      plugin.answers.clear();
      plugin.asked.clear();
      for (std::size_t i = 0; i < c.answers.size(); ++i) {
        // An endpoint with no entry answers FakeUpdater's connection error, which is how the cases
        // mark a transport error.
        if (c.answers[i]) plugin.answers.insert_or_assign(endpoints[i], *c.answers[i]);
      }
    }
    const auto before = server.requests().size();
    auto state = make_state(make_env());
    journal.clear();
    run(run_update_check(state, false));
    vk::MutexLock lock(plugin.mu);
    EXPECT_EQ(plugin.asked, c.asked) << c.what;
    EXPECT_EQ(server.requests().size() - before, c.feed_requests) << c.what;
    // An interactive check: "checking", then one outcome, which the case's prefix must match.
    ASSERT_EQ(journal.phases().size(), 2u) << c.what;
    EXPECT_TRUE(journal.phases()[1].starts_with(c.outcome)) << c.what << ": " << journal.phases()[1];
  }

  // A key that is only white space is no key: the plug-in is not asked.
  {
    vk::MutexLock lock(plugin.mu);
    plugin.asked.clear();
  }
  auto env = make_env();
  // configured_pubkey reads the key from the given JSON text; one of only spaces and tabs yields
  // none.
  env->pubkey = configured_pubkey(R"({"pubkey":" \t","endpoints":[]})");
  EXPECT_FALSE(env->pubkey.has_value());
  run(run_update_check(make_state(env), false));
  vk::MutexLock lock(plugin.mu);
  EXPECT_TRUE(plugin.asked.empty());
}

TEST_F(UpdaterFlow, PluginUpdateDownloadsAndInstalls) {
  auto update = std::make_shared<FakeUpdate>();
  update->v = "1.2.0";
  update->n = "Notes";
  // 4000 bytes in chunks of 100 with 10 ms pauses: 40 chunks over about 400 ms, which the 120 ms
  // throttle reduces to far fewer events.
  update->bytes.assign(4000, 7);
  update->chunk = 100;
  update->chunk_pause = 10ms;
  update->journal = &journal;
  auto state = make_state(make_env());
  run(state->candidate.set(UpdateCandidate(NativeCandidate{update, "1.2.0", "Notes"})));
  run(update_download(state));
  // The candidate names no total before the download, so the first downloading event's total is
  // not checked.
  const auto rest = check_progress(journal, "1.2.0", std::nullopt);
  EXPECT_EQ(rest, std::vector<std::string>{R"({"phase":"ready","version":"1.2.0","percent":100.0,"releaseNotes":"Notes","totalBytes":4000})"});
  // The progress statuses carry the plug-in's total.
  const auto phases = journal.phases();
  // phases[0] is the 0 % event; phases[1], the first progress event, already carries the 4000 the
  // plug-in reports with its chunks.
  EXPECT_NE(phases.at(1).find(R"("totalBytes":4000)"), std::string::npos) << phases.at(1);
  EXPECT_LT(phases.size(), 40u);  // throttled

  // The state's own stored status is emitted again before the journal is cleared, so the press
  // starts from "ready".
  run(emit_update_presentation(state, vk::runtime::block_on(state->status.copy())));
  journal.clear();
  auto answer = vk::runtime::block_on(updates_open(state));
  ASSERT_TRUE(answer.ok());
  // A plug-in update is installed through the plug-in and followed by restart, with no setup
  // program, approval or exit.
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{
                                 R"(event zyr://updates-presentation {"phase":"installing","version":"1.2.0","percent":100.0})",
                                 "shutdown", "plugin install 4000 bytes", "restart"}));
}

TEST_F(UpdaterFlow, FailedInstallationsAnswerTheirText) {
  auto update = std::make_shared<FakeUpdate>();
  update->v = "1.2.0";
  update->install_error = "installer exited with code 5";
  struct Case {
    std::string what;
    std::function<void(UpdaterState&)> prepare;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"plug-in", [&](UpdaterState& s) { (void)s.downloaded_update.try_set(DownloadedUpdate{update, {1, 2}}); },
       "Failed to install native update: installer exited with code 5"},
      {"setup program gone", [&](UpdaterState& s) { (void)s.installer_path.try_set(temp / "gone-setup.exe"); },
       "Failed to launch installer: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto state = make_state(make_env());
    c.prepare(*state);
    // The status is set to ready so that the press goes to installation.
    run(emit_update_presentation(state, status_ready("1.2.0", {}, {})));
    journal.clear();
    auto answer = vk::runtime::block_on(updates_open(state));
    ASSERT_FALSE(answer.ok()) << c.what;
    EXPECT_EQ(answer.error(), c.answer);
    // The press answers the full error text while the status shows only the code "install";
    // shutdown has already happened, and neither exit nor restart follows.
    EXPECT_EQ(journal.phases(), (std::vector<std::string>{R"({"phase":"installing","version":"1.2.0","percent":100.0})",
                                                          R"({"phase":"error","version":"1.2.0","failure":"install"})"}))
        << c.what;
    EXPECT_NE(line_of(journal.lines(), "shutdown"), std::string::npos);
    EXPECT_EQ(line_of(journal.lines(), "exit"), std::string::npos);
    EXPECT_EQ(line_of(journal.lines(), "restart"), std::string::npos);
  }

  // Neither an update nor a setup program: the program restarts with its exit approved.
  auto state = make_state(make_env());
  // Ready with nothing stored and no version: installing without a version, then shutdown,
  // approval and restart.
  run(emit_update_presentation(state, status_ready({}, {}, {})));
  journal.clear();
  ASSERT_TRUE(vk::runtime::block_on(updates_open(state)).ok());
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{R"(event zyr://updates-presentation {"phase":"installing","percent":100.0})",
                                                       "shutdown", "approve", "restart"}));
}

TEST_F(UpdaterFlow, DownloadFallsBackToTheMirror) {
  const std::string body = pattern(5000);
  // The body "unused" only fills publish's routes; the feed address is turned into a 404 below.
  publish("v1.1.0", "App Setup-setup.exe", "unused");
  // After the feed address's 404 the download goes to the mirror under
  // <mirror_base>/<version>/<name>, where the space in the name is written as "+".
  server.route(asset_path("App Setup-setup.exe"), Reply{.status = 404});
  server.route("/releases/1.1.0/App+Setup-setup.exe", Reply{.body = body});
  server.route("/releases/1.1.0/App+Setup-setup.exe.sig", Reply{.body = signer.sign(body)});
  // The release is rebuilt so its size is the mirror body's 5000 bytes rather than the size of
  // "unused"; its asset address keeps the raw space.
  vk::json::Value release = {{"tag_name", "v1.1.0"}, {"prerelease", false}, {"draft", false},
                             {"assets", {{{"name", "App Setup-setup.exe"},
                                          {"browser_download_url", server.url("/assets/App Setup-setup.exe")},
                                          {"size", body.size()}}}}};
  server.route("/repos/vorkel/desk/releases/latest", Reply{.body = vk::json::dump_compact(release)});
  auto state = make_state(make_env());
  run(run_update_check(state, true));
  run(update_download(state));
  EXPECT_TRUE(journal.phases().back().starts_with(R"({"phase":"ready","version":"1.1.0")")) << journal.phases().back();
  // The kept file carries the asset's own name, space included, not the mirror's encoded form.
  EXPECT_EQ(read_file(temp / "vorkel-updates" / "1.1.0" / "App Setup-setup.exe"), body);
}

TEST_F(UpdaterFlow, FailedDownloadsPutTheCandidateBack) {
  const std::string body = pattern(20000);
  vk::minisign::testing::Signer stranger;
  struct Case {
    std::string what;
    std::function<void()> serve;
    std::function<void(UpdaterEnv&)> adjust;
    std::string failure;
  };
  const std::string asset = asset_path("app-setup.exe");
  const std::string mirror = "/releases/1.1.0/app-setup.exe";
  auto none = [](UpdaterEnv&) {};
  // Transfer faults (a wrong size on both addresses, a cut body with the mirror missing, a
  // redirect to plain http) give "download-network"; signature and key faults and a file where the
  // updates folder goes give plain "download".
  const std::vector<Case> cases = {
      {"size mismatch on both addresses",
       [&] {
         server.route(asset, Reply{.body = body + "x"});
         server.route(mirror, Reply{.body = body.substr(1)});
       },
       none, "download-network"},
      {"cut short, then missing",
       [&] { server.route(asset, Reply{.body = body, .cut_after = 100}); },
       none, "download-network"},
      {"no signature anywhere", [&] { server.route(asset + ".sig", Reply{.status = 404}); }, none, "download"},
      {"tampered setup program",
       [&] { server.route(asset + ".sig", Reply{.body = signer.sign(body + "evil")}); },
       none, "download"},
      {"signed by another key", [&] { server.route(asset + ".sig", Reply{.body = stranger.sign(body)}); }, none,
       "download"},
      {"signature file unreadable", [&] { server.route(asset + ".sig", Reply{.body = "untrusted comment: x\n"}); },
       none, "download"},
      {"signed without prehash",
       [&] {
         // A signature made without prehash is refused even when both addresses offer one.
         server.route(asset + ".sig", Reply{.body = signer.sign(body, {.prehash = false})});
         server.route(mirror + ".sig", Reply{.body = signer.sign(body, {.prehash = false})});
       },
       none, "download"},
      {"no key configured", [] {}, [](UpdaterEnv& e) { e.pubkey.reset(); }, "download"},
      {"redirect to http", [&] { server.route(asset, Reply::redirect("http://127.0.0.1:9/app-setup.exe")); }, none,
       "download-network"},
      {"no folder for the download",
       [&] { std::ofstream(temp / "vorkel-updates") << "a file in the way"; },
       none, "download"},
  };
  // Each case starts from an empty updates folder, a fresh release whose mirror copy answers 404,
  // and then its own routes on top.
  for (const auto& c : cases) {
    fs::remove_all(temp / "vorkel-updates");
    publish("v1.1.0", "app-setup.exe", body);
    server.route(mirror, Reply{.status = 404});
    c.serve();
    auto env = make_env();
    c.adjust(*env);
    auto state = make_state(env);
    // The quiet check stores the 1.1.0 candidate; the journal is cleared after it so only the
    // download's lines are read.
    run(run_update_check(state, true));
    journal.clear();
    run(update_download(state));
    const auto rest = check_progress(journal, "1.1.0", body.size());
    EXPECT_EQ(rest, std::vector<std::string>{R"({"phase":"error","version":"1.1.0","failure":")" + c.failure + "\"}"})
        << c.what;
    const auto lines = journal.lines();
    // unlock comes before the error is shown while lock never appears, since no case gets as far
    // as a verified file.
    EXPECT_LT(line_of(lines, "sidecar unlock"), line_of(lines, "event zyr://updates-presentation {\"phase\":\"error\""))
        << c.what;
    EXPECT_EQ(line_of(lines, "sidecar lock"), std::string::npos) << c.what;
    // The candidate is put back so the button can try again, and nothing of the download is left,
    // not even an empty version folder.
    EXPECT_TRUE(vk::runtime::block_on(state->candidate.copy()).has_value()) << c.what;
    EXPECT_FALSE(vk::runtime::block_on(state->installer_path.copy()).has_value()) << c.what;
    EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe")) << c.what;
    EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe.part")) << c.what;
    EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0")) << c.what << ": an empty version folder stayed";
    fs::remove_all(temp / "vorkel-updates");
  }
}

// Each body the release-feed path reads has a bound: at the bound it is taken, one byte more is refused
// (a download goes on to the mirror), and an endless body is cut there rather than at the time-out.
TEST_F(UpdaterFlow, FeedBodiesAreBoundedAtTheirLimits) {
  constexpr std::size_t unsized = 4096;  // the test's stand-in for the 2 GiB bound
  const std::string asset = asset_path("app-setup.exe");
  const std::string mirror = "/releases/1.1.0/app-setup.exe";
  const std::string body = pattern(unsized);
  // A valid signature file of exactly `n` bytes: the signed comment takes up the rest.
  auto signature_of_size = [&](std::size_t n) {
    // The length of a signature with an empty trusted comment; padding the comment by n - base
    // characters sizes the whole file at n. n must be at least base, or the subtraction wraps.
    const std::size_t base = signer.sign(body, {.trusted_comment = ""}).size();
    return signer.sign(body, {.trusted_comment = std::string(n - base, 'c')});
  };
  struct Case {
    std::string what;
    std::uint64_t feed_size;
    Reply first;
    std::string first_sig;
    std::string outcome;  // "first", "mirror" (where the setup program came from) or the failure code
  };
  const std::string sig = signer.sign(body);
  // A named size bounds the body at that size and no size bounds it at 4096; one byte more, or an
  // endless body stalled after 50000 bytes, sends the download to the mirror. A named size of
  // 12288 cannot be matched by the mirror's 4096 bytes either. Signature files are taken up to 64
  // KiB.
  const std::vector<Case> cases = {
      {"named size, at it", body.size(), Reply{.body = body}, sig, "first"},
      {"named size, one byte more", body.size(), Reply{.body = body + "x"}, sig, "mirror"},
      {"named size, endless", body.size(), Reply{.body = body + pattern(100000), .stall_after = 50000}, sig, "mirror"},
      {"no size, at the bound", 0, Reply{.body = body, .content_length = false}, sig, "first"},
      {"no size, one byte more", 0, Reply{.body = body + "x", .content_length = false}, sig, "mirror"},
      {"no size, endless", 0, Reply{.body = body + pattern(100000), .content_length = false, .stall_after = 50000}, sig,
       "mirror"},
      // A size named past the bound is held to the bound like an unnamed one; nothing can match it.
      {"named size past the bound", 3 * unsized, Reply{.body = body + pattern(100000), .stall_after = 50000}, sig,
       "download-network"},
      {"signature at 64 KiB", body.size(), Reply{.body = body}, signature_of_size(64 * 1024), "first"},
      {"signature one byte over", body.size(), Reply{.body = body}, signature_of_size(64 * 1024 + 1), "download"},
  };
  for (const auto& c : cases) {
    fs::remove_all(temp / "vorkel-updates");
    publish("v1.1.0", "app-setup.exe", body);
    vk::json::Value release = {{"tag_name", "v1.1.0"}, {"prerelease", false}, {"draft", false},
                               {"assets", {{{"name", "app-setup.exe"},
                                            {"browser_download_url", server.url(asset)},
                                            {"size", c.feed_size}}}}};
    server.route("/repos/vorkel/desk/releases/latest", Reply{.body = vk::json::dump_compact(release)});
    server.route(asset, c.first);
    server.route(asset + ".sig", Reply{.body = c.first_sig});
    server.route(mirror, Reply{.body = body});
    server.route(mirror + ".sig", Reply{.body = c.first_sig});
    auto env = make_env();
    // The unsized bound for this state, in bytes.
    env->max_unsized_download = unsized;
    env->timings.download_timeout = 60s;  // only the bound can end an endless body in time
    auto state = make_state(env);
    run(run_update_check(state, true));
    const std::size_t asked_before = server.requests().size();
    run(update_download(state));
    // No progress event counts more bytes than the bound, even while an endless body is read.
    for (const auto& p : journal.phases()) {
      const auto status = *vk::json::parse_strict(p);
      if (status.contains("downloadedBytes")) EXPECT_LE(status["downloadedBytes"].get<std::uint64_t>(), unsized) << c.what;
    }
    bool mirror_asked = false;
    const auto requests = server.requests();
    // Only requests made during this download decide whether the mirror was asked.
    for (std::size_t i = asked_before; i < requests.size(); ++i) mirror_asked |= requests[i].path == mirror;
    const std::string last = journal.phases().back();
    if (c.outcome == "first" || c.outcome == "mirror") {
      EXPECT_TRUE(last.starts_with(R"({"phase":"ready")")) << c.what << ": " << last;
      EXPECT_EQ(mirror_asked, c.outcome == "mirror") << c.what;
      EXPECT_EQ(read_file(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe"), body) << c.what;
    } else {
      EXPECT_EQ(last, R"({"phase":"error","version":"1.1.0","failure":")" + c.outcome + "\"}") << c.what;
      EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe")) << c.what;
    }
  }

  // The release lookup reads at most 16 MiB.
  auto running = *vk::semver::Version::parse("1.0.8");
  vk::json::Value release = {{"tag_name", "v1.1.0"}, {"prerelease", false}, {"draft", false},
                             {"assets", {{{"name", "app-setup.exe"}, {"browser_download_url", server.url(asset)},
                                          {"size", 1}}}}};
  const std::string text = vk::json::dump_compact(release);
  // The release text is padded with spaces to exactly 16 MiB, then to one byte more; the JSON
  // stays valid either way, so the size alone decides. With extra 1 the body is 16777217 bytes and
  // the failure names 16777216.
  for (std::size_t extra : {0, 1}) {
    server.route("/repos/vorkel/desk/releases/latest",
                 Reply{.body = text + std::string(16 * 1024 * 1024 - text.size() + extra, ' ')});
    // The lookup is called directly and returns a variant holding either an UpdateCandidate or a
    // CheckFailure.
    auto outcome = vk::runtime::block_on(github_release_lookup(make_env()->feed, "stable", running));
    if (extra == 0) {
      EXPECT_TRUE(std::holds_alternative<UpdateCandidate>(outcome));
    } else {
      ASSERT_TRUE(std::holds_alternative<CheckFailure>(outcome));
      EXPECT_EQ(std::get<CheckFailure>(outcome).text, "GitHub latest release answer is larger than 16777216 bytes");
    }
  }
}

TEST_F(UpdaterFlow, CancellationAtEachPoint) {
  const std::string body = pattern(100000);
  const std::string asset = asset_path("app-setup.exe");
  struct Case {
    std::string what;
    std::function<void(std::shared_ptr<UpdaterState>)> start;  // serves and arranges the cancellation
  };
  // A cancellation during a stalled body, from inside the body's request, while the signature is
  // served, and during a stalled signature fetch.
  const std::vector<Case> cases = {
      {"stalled body", [&](std::shared_ptr<UpdaterState> s) {
         server.route(asset, Reply{.body = body, .stall_after = 1000});
         vk::runtime::spawn(update_download(s));
         // The second downloading event follows the 0 % one, so bytes are flowing when the
         // cancellation comes.
         ASSERT_TRUE(journal.wait_for("event zyr://updates-presentation {\"phase\":\"downloading\"", 2));
         (void)updates_cancel(*s);
       }},
      {"with the request", [&](std::shared_ptr<UpdaterState> s) {
         // The handler runs on the server while the download waits for this reply, so the
         // cancellation lands with the request in flight.
         server.route(asset, [s, body](const vk::http::testing::LoggedRequest&) {
           (void)updates_cancel(*s);
           return Reply{.body = body};
         });
         vk::runtime::spawn(update_download(s));
       }},
      {"signature in flight", [&](std::shared_ptr<UpdaterState> s) {
         server.route(asset + ".sig", [s, sig = signer.sign(body)](const vk::http::testing::LoggedRequest&) {
           (void)updates_cancel(*s);
           return Reply{.body = sig};
         });
         vk::runtime::spawn(update_download(s));
       }},
      {"signature stalled", [&](std::shared_ptr<UpdaterState> s) {
         server.route(asset + ".sig", [this, sig = signer.sign(body)](const vk::http::testing::LoggedRequest&) {
           journal.add("signature asked");
           return Reply{.body = sig, .stall_after = 10};
         });
         vk::runtime::spawn(update_download(s));
         ASSERT_TRUE(journal.wait_for("signature asked"));
         (void)updates_cancel(*s);
       }},
  };
  for (const auto& c : cases) {
    publish("v1.1.0", "app-setup.exe", body);
    // Only the cancellation can end a stalled transfer before the test gives up.
    auto env = make_env();
    env->timings.download_timeout = 60s;
    auto state = make_state(env);
    run(run_update_check(state, true));
    // A cancellation before the download starts is forgotten.
    (void)updates_cancel(*state);
    journal.clear();
    c.start(state);
    // A cancelled download returns the status to "available", with the feed's size and notes.
    ASSERT_TRUE(journal.wait_for("event zyr://updates-presentation {\"phase\":\"available\"")) << c.what;
    const auto rest = check_progress(journal, "1.1.0", body.size());
    EXPECT_EQ(rest, std::vector<std::string>{available_json("1.1.0", body.size())}) << c.what;
    // No sidecar line at all: a cancelled download neither locks nor unlocks.
    EXPECT_EQ(line_of(journal.lines(), "sidecar"), std::string::npos) << c.what;
    EXPECT_TRUE(vk::runtime::block_on(state->candidate.copy()).has_value()) << c.what;
    // The guard is given back, last.
    bool free = false;
    // The guard is given back after the available event, so it is polled for up to 500 × 10 ms = 5
    // s; a permit taken here is a temporary that is released at the end of the statement.
    for (int i = 0; i < 500 && !free; ++i) {
      free = state->operation_guard.try_acquire().has_value();
      if (!free) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(free) << c.what;
    EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe.part")) << c.what;
    EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe")) << c.what;
    EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0")) << c.what << ": an empty version folder stayed";
    EXPECT_FALSE(vk::runtime::block_on(state->installer_path.copy()).has_value()) << c.what;
  }
}

TEST_F(UpdaterFlow, PluginDownloadCancellations) {
  struct Case {
    std::string what;
    std::optional<vk::Error> error;
    bool cancel_inside;  // the cancellation comes while the plug-in answers
    bool cancel_after_first_chunk;
  };
  // A cancellation between paused chunks, a cancelled error reported by the plug-in with no cancel
  // call, and a cancellation made after the plug-in has delivered all its bytes: each returns to
  // "available" with nothing kept.
  const std::vector<Case> cases = {
      {"during the transfer", std::nullopt, false, true},
      {"plug-in reports it", vk::cancelled("the transfer was cancelled"), false, false},
      {"at the same moment as the bytes", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    auto state = make_state(make_env());
    // Cancels after the base download has succeeded and before its result reaches the flow, so the
    // flow receives good bytes with the cancellation already made.
    struct CancellingUpdate : FakeUpdate {
      UpdaterState* state = nullptr;
      vk::runtime::Task<vk::Result<std::vector<std::uint8_t>>> download(webshell::DownloadChunk on_chunk) override {
        auto r = co_await FakeUpdate::download(on_chunk);
        (void)updates_cancel(*state);
        co_return r;
      }
    };
    std::shared_ptr<FakeUpdate> update = c.cancel_inside ? std::make_shared<CancellingUpdate>() : std::make_shared<FakeUpdate>();
    if (c.cancel_inside) static_cast<CancellingUpdate&>(*update).state = state.get();
    update->v = "1.2.0";
    update->bytes.assign(1000, 1);
    update->chunk = 100;
    // 200 ms per chunk leaves time to cancel after the first progress event; the other cases run
    // the chunks without a pause.
    update->chunk_pause = c.cancel_after_first_chunk ? 200ms : 0ms;
    update->download_error = c.error;
    run(state->candidate.set(UpdateCandidate(NativeCandidate{update, "1.2.0", std::nullopt})));
    journal.clear();
    vk::runtime::spawn(update_download(state));
    if (c.cancel_after_first_chunk) {
      ASSERT_TRUE(journal.wait_for("event zyr://updates-presentation {\"phase\":\"downloading\"", 2));
      (void)updates_cancel(*state);
    }
    ASSERT_TRUE(journal.wait_for("event zyr://updates-presentation {\"phase\":\"available\"")) << c.what;
    // No releaseNotes, since neither the update nor the candidate has notes.
    EXPECT_EQ(journal.phases().back(), R"({"phase":"available","version":"1.2.0"})") << c.what;
    // Bytes delivered before the cancellation are not kept for installation.
    EXPECT_FALSE(vk::runtime::block_on(state->downloaded_update.copy()).has_value()) << c.what;
    EXPECT_EQ(line_of(journal.lines(), "sidecar"), std::string::npos) << c.what;
  }
}

// Our plug-in end to end: the mirror's manifest after the site's fails, a stalled download that a
// cancellation stops at once, then a download that verifies and is installed through the Installer.
TEST_F(UpdaterFlow, OurPluginFromManifestToInstallation) {
  // Journals the bytes the real plug-in hands to its installer.
  struct Recording : webshell::updater::Installer {
    Journal* journal;
    vk::runtime::Task<vk::Result<void>> install(std::vector<std::uint8_t> bytes) override {
      journal->add("installer " + std::to_string(bytes.size()) + " bytes");
      co_return vk::Result<void>();
    }
  };
  auto installer = std::make_shared<Recording>();
  installer->journal = &journal;
  const std::string body = pattern(200000);
  auto env = make_env();
  const auto endpoints = release_endpoints(env->feed, "stable");
  // The library's plug-in with the test key and CA; the current version is 1.0.8, so 1.2.0 is
  // newer, and target names the manifest entry to use.
  auto plugin_impl = std::make_shared<webshell::updater::Plugin>(
      webshell::updater::PluginConfig{.pubkey = signer.public_key_base64(),
                                      .current_version = "1.0.8",
                                      .target = "windows-x86_64",
                                      .ca_file = ca.ca_file()},
      installer);
  env->build_updater = [plugin_impl](const webshell::UpdaterOptions& o) { return plugin_impl->build(o); };
  // The manifest's tag "v1.2.0" and its quoted, padded notes come out as version 1.2.0 and notes
  // "Fixes" in the available status.
  const std::string manifest =
      update_manifest("v1.2.0", server.url("/native/u.exe"), signer.sign(body), "windows-x86_64", "\" Fixes \"");
  // The site's manifest answers 502, so the check goes on to the mirror's manifest.
  server.route("/site/vorkel/desk/releases/latest/download/latest.json", Reply{.status = 502});
  server.route("/releases/latest/latest.json", Reply{.body = manifest});
  // The body stalls after 5000 bytes, so this first download can only end by cancellation.
  server.route("/native/u.exe", Reply{.body = body, .stall_after = 5000});
  auto state = make_state(env);
  run(run_update_check(state, false));
  EXPECT_EQ(journal.phases().back(), R"({"phase":"available","version":"1.2.0","releaseNotes":"Fixes"})");

  journal.clear();
  // Its task is awaited, not only its "available": the guard is given back after that event, and a
  // download started before then would do nothing.
  auto cancelled = std::async(std::launch::async, [&] { run(update_download(state)); });
  // Two downloading events mean progress has been reported, so the transfer is under way when
  // cancelled.
  const bool downloading = journal.wait_for("event zyr://updates-presentation {\"phase\":\"downloading\"", 2);
  // The plug-in's downloads have no time-out: only the cancellation ends this one.
  (void)updates_cancel(*state);
  cancelled.get();
  // Asserted only after the cancel and the join, so a failed wait still stops the stalled download
  // before the test ends.
  ASSERT_TRUE(downloading);
  EXPECT_EQ(journal.phases().back(), R"({"phase":"available","version":"1.2.0","releaseNotes":"Fixes"})");

  // The route now serves the whole body; the candidate put back by the cancellation is downloaded
  // again.
  server.route("/native/u.exe", Reply{.body = body});
  journal.clear();
  run(update_download(state));
  // No total is known before the download, yet the ready status carries the plug-in's 200000
  // bytes.
  EXPECT_EQ(check_progress(journal, "1.2.0", std::nullopt),
            std::vector<std::string>{R"({"phase":"ready","version":"1.2.0","percent":100.0,"releaseNotes":"Fixes","totalBytes":200000})"});
  journal.clear();
  ASSERT_TRUE(vk::runtime::block_on(updates_open(state)).ok());
  // The recorded install holds the full 200000 bytes and is followed by restart, with no exit.
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{
                                 R"(event zyr://updates-presentation {"phase":"installing","version":"1.2.0","percent":100.0})",
                                 "shutdown", "installer 200000 bytes", "restart"}));
}

// An update that could never download (its address is not https) is not offered: the check goes on to
// the mirror's manifest, then to the release feed.
TEST_F(UpdaterFlow, AManifestWithAnHttpAddressIsPassedOver) {
  const std::string body = pattern(3000);
  auto env = make_env();
  auto plugin_impl = std::make_shared<webshell::updater::Plugin>(
      webshell::updater::PluginConfig{.pubkey = signer.public_key_base64(),
                                      .current_version = "1.0.8",
                                      .target = "windows-x86_64",
                                      .ca_file = ca.ca_file()},
      nullptr);
  env->build_updater = [plugin_impl](const webshell::UpdaterOptions& o) { return plugin_impl->build(o); };
  auto manifest = [&](const std::string& url) {
    // Passing "null" as the notes leaves the status without releaseNotes.
    return update_manifest("1.2.0", url, signer.sign(body), "windows-x86_64", "null");
  };
  // The same server reached over plain http on its port.
  const std::string http_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/native/u.exe";
  struct Case {
    std::string what;
    std::string mirror_url;
    std::string outcome;
  };
  // An https mirror manifest is offered; when both manifests point at http the check falls through
  // to the feed's 1.1.0.
  const std::vector<Case> cases = {
      {"mirror has an https address", server.url("/native/u.exe"), R"({"phase":"available","version":"1.2.0"})"},
      {"both http: the feed's release", http_url, available_json("1.1.0", body.size())},
  };
  publish("v1.1.0", "app-setup.exe", body);
  for (const auto& c : cases) {
    server.route("/site/vorkel/desk/releases/latest/download/latest.json", Reply{.body = manifest(http_url)});
    server.route("/releases/latest/latest.json", Reply{.body = manifest(c.mirror_url)});
    journal.clear();
    const auto before = server.requests().size();
    run(run_update_check(make_state(env), false));
    EXPECT_EQ(journal.phases().back(), c.outcome) << c.what;
    const auto requests = server.requests();
    // The request after the site's manifest must be the mirror's, so an http address moves the
    // check on instead of ending it.
    ASSERT_GT(requests.size(), before + 1) << c.what;
    EXPECT_EQ(requests[before + 1].path, "/releases/latest/latest.json") << c.what;
  }
}

// A missing signature is a plain download failure whatever words the asset's name holds.
TEST_F(UpdaterFlow, MissingSignatureIsADownloadFailureWhateverTheAssetIsCalled) {
  const std::string body = pattern(3000);
  // The name holds words like those in the download failure codes; with sign false no .sig route
  // is set.
  publish("v1.1.0", "http-busy-in-use-space-network-setup.exe", body, false);
  auto state = make_state(make_env());
  run(run_update_check(state, true));
  run(update_download(state));
  // The failure code is plain "download", so the asset's name does not steer the code.
  EXPECT_EQ(journal.phases().back(), R"({"phase":"error","version":"1.1.0","failure":"download"})");
}

TEST_F(UpdaterFlow, ChannelChangeDuringADownloadChecksTheNewChannel) {
  const std::string body = pattern(100000);
  publish("v1.1.0", "app-setup.exe", body);
  // The body stalls after 1000 bytes, so the download is still running when the channel changes.
  server.route(asset_path("app-setup.exe"), Reply{.body = body, .stall_after = 1000});
  // Nightly reads the release list rather than the latest release; an empty list leaves nothing to
  // offer.
  server.route("/repos/vorkel/desk/releases", Reply{.body = "[]"});
  auto state = make_state(make_env());
  run(run_update_check(state, true));
  journal.clear();
  vk::runtime::spawn(update_download(state));
  ASSERT_TRUE(journal.wait_for("event zyr://updates-presentation {\"phase\":\"downloading\"", 2));

  // The change answers "applied" while the download is stopped, with "changing" false in its
  // state.
  auto answer = vk::runtime::block_on(updates_channel_set(state, "nightly"));
  EXPECT_EQ(vk::json::dump_compact(answer),
            R"({"kind":"applied","state":{"channel":"nightly","packagedChannel":"stable","changing":false}})");
  ASSERT_TRUE(journal.wait_for("event zyr://updates-presentation {\"phase\":\"idle\",\"upToDate\":true"));
  auto phases = journal.phases();
  // The old channel's release is not offered again: plain idle, then the new channel's check.
  const auto rest = check_progress(journal, "1.1.0", body.size());
  // The last three events after the stopped download: plain idle, nightly's checking, then its
  // up-to-date idle.
  ASSERT_GE(rest.size(), 3u);
  EXPECT_EQ(rest[rest.size() - 3], R"({"phase":"idle"})");
  EXPECT_EQ(rest[rest.size() - 2], R"({"phase":"checking"})");
  for (const auto& p : rest) EXPECT_FALSE(p.starts_with(R"({"phase":"available")")) << p;
  EXPECT_NE(line_of(journal.lines(), R"(event zyr://updates-channel-changed {"channel":"nightly")"), std::string::npos);
  EXPECT_FALSE(vk::runtime::block_on(state->candidate.copy()).has_value());
  // The last request is nightly's list, asked with per_page=10.
  EXPECT_EQ(server.requests().back().target, "/repos/vorkel/desk/releases?per_page=10");
}

// The old channel's setup program is not kept when the channel changes while its signature is fetched.
TEST_F(UpdaterFlow, ChannelChangeDuringTheSignatureFetch) {
  const std::string body = pattern(10000);
  const std::string sig_path = asset_path("app-setup.exe") + ".sig";
  struct Case {
    std::string what;
    bool stalled;
  };
  // One case stalls the signature and changes the channel once it is asked; the other changes from
  // inside the signature handler and serves the signature only after the change is announced.
  for (const auto& c : std::vector<Case>{{"signature stalled", true}, {"signature in flight", false}}) {
    fs::remove_all(temp / "vorkel-updates");
    publish("v1.1.0", "app-setup.exe", body);
    server.route("/repos/vorkel/desk/releases", Reply{.body = "[]"});
    auto env = make_env();
    env->timings.download_timeout = 60s;
    auto state = make_state(env, "stable");
    run(run_update_check(state, true));
    // The change is spawned detached, so a server handler can start it without blocking on its
    // end.
    auto change = [state] { vk::runtime::spawn([](std::shared_ptr<UpdaterState> s) -> vk::runtime::Task<void> {
                              (void)co_await updates_channel_set(s, "nightly");
                            }(state)); };
    server.route(sig_path, [&, sig = signer.sign(body)](const vk::http::testing::LoggedRequest&) {
      if (c.stalled) {
        journal.add("signature asked");
        return Reply{.body = sig, .stall_after = 10};
      }
      change();
      // Waiting for the channel-changed event means the signature arrives after the switch.
      EXPECT_TRUE(journal.wait_for("event zyr://updates-channel-changed"));
      return Reply{.body = sig};
    });
    journal.clear();
    vk::runtime::spawn(update_download(state));
    if (c.stalled) {
      ASSERT_TRUE(journal.wait_for("signature asked")) << c.what;
      change();
    }
    ASSERT_TRUE(journal.wait_for("event zyr://updates-presentation {\"phase\":\"idle\",\"upToDate\":true")) << c.what;
    // Neither ready nor error appears: the old channel's file is dropped without a failure being
    // shown.
    for (const auto& p : check_progress(journal, "1.1.0", body.size())) {
      EXPECT_FALSE(p.starts_with(R"({"phase":"ready")") || p.starts_with(R"({"phase":"error")")) << c.what << ": " << p;
    }
    EXPECT_EQ(line_of(journal.lines(), "sidecar"), std::string::npos) << c.what;
    EXPECT_FALSE(vk::runtime::block_on(state->installer_path.copy()).has_value()) << c.what;
    EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe")) << c.what;
    EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe.part")) << c.what;
    // The server's route holds this case's frame.
    server.route(sig_path, Reply{.status = 404});
  }
}

// The setup program is verified a block at a time, and a cancellation or a channel change read
// between two blocks ends it there: the next block is never read.
TEST_F(UpdaterFlow, VerificationStopsWithinOneBlock) {
  // The verification block size: 65536 bytes.
  constexpr std::size_t block = 64 * 1024;
  // 64 blocks of 64 KiB, so the reader has many blocks left after the first.
  const std::string body = pattern(64 * block);  // the test's stand-in for a large setup program
  struct Case {
    std::string what;
    std::function<void(std::shared_ptr<UpdaterState>)> interrupt;  // on the first verified block
    std::string last_phase;                                          // empty: none after the download
  };
  // A cancellation returns to 1.1.0's "available"; a channel change has no fixed last phase here,
  // as nightly's re-check follows.
  const std::vector<Case> cases = {
      {"cancel", [](std::shared_ptr<UpdaterState> s) { (void)updates_cancel(*s); }, available_json("1.1.0", body.size())},
      {"channel change",
       [](std::shared_ptr<UpdaterState> s) { (void)vk::runtime::block_on(updates_channel_set(s, "nightly")); }, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(temp / "vorkel-updates");
    publish("v1.1.0", "app-setup.exe", body);
    // Nightly's list answers 503, so the re-check that a change starts ends in an error, which the
    // case waits for below.
    server.route("/repos/vorkel/desk/releases", Reply{.status = 503});
    auto env = make_env();
    // The block size for this state; on_verified_block runs per verified block, and only its first
    // call interrupts.
    env->verify_block = block;
    std::atomic<int> blocks{0};
    // Declared before env's callback uses it and assigned right after, so the callback sees the
    // state when blocks are verified.
    std::shared_ptr<UpdaterState> state;
    env->on_verified_block = [&](std::uint64_t) {
      if (blocks.fetch_add(1) == 0) c.interrupt(state);
    };
    state = make_state(env);
    run(run_update_check(state, true));
    journal.clear();
    run(update_download(state));
    // A single verified block: the interruption is seen before the second block is read.
    EXPECT_EQ(blocks.load(), 1) << c.what;
    const auto rest = check_progress(journal, "1.1.0", body.size());
    for (const auto& p : rest) EXPECT_FALSE(p.starts_with(R"({"phase":"ready")")) << c.what;
    if (!c.last_phase.empty()) {
      EXPECT_EQ(rest, std::vector<std::string>{c.last_phase}) << c.what;
    }
    EXPECT_EQ(line_of(journal.lines(), "sidecar"), std::string::npos) << c.what;
    EXPECT_FALSE(vk::runtime::block_on(state->installer_path.copy()).has_value()) << c.what;
    EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0")) << c.what;
    // The channel change's re-check, when there is one, ends before the next case.
    if (c.last_phase.empty()) ASSERT_TRUE(journal.wait_for(R"(event zyr://updates-presentation {"phase":"error")")) << c.what;
  }
}

// A cancellation that comes while the sidecar is asked to lock its tasks still counts: the tasks are
// unlocked again and nothing is kept to install.
TEST_F(UpdaterFlow, CancelDuringTheLockKeepsNothing) {
  const std::string body = pattern(20000);
  struct Case {
    std::string what;
    bool native;
  };
  for (const auto& c : std::vector<Case>{{"release feed", false}, {"plug-in", true}}) {
    fs::remove_all(temp / "vorkel-updates");
    auto env = make_env();
    std::shared_ptr<UpdaterState> state;
    // The fake sidecar cancels when asked to lock, before journaling the request, so the
    // cancellation lands while the lock is being taken.
    env->sidecar_tasks = [this, &state](std::string action) -> vk::runtime::Task<void> {
      if (action == "lock") (void)updates_cancel(*state);
      journal.add("sidecar " + action);
      co_return;
    };
    state = make_state(env);
    if (c.native) {
      auto update = std::make_shared<FakeUpdate>();
      update->v = "1.2.0";
      update->bytes.assign(1000, 1);
      run(state->candidate.set(UpdateCandidate(NativeCandidate{update, "1.2.0", std::nullopt})));
    } else {
      publish("v1.1.0", "app-setup.exe", body);
      run(run_update_check(state, true));
    }
    journal.clear();
    run(update_download(state));
    const auto lines = journal.lines();
    // The lock is given back; the status is "available" again, nothing is kept to install and the
    // candidate is restored.
    EXPECT_NE(line_of(lines, "sidecar unlock"), std::string::npos) << c.what << ": " << ::testing::PrintToString(lines);
    const std::string last = journal.phases().back();
    EXPECT_TRUE(last.starts_with(R"({"phase":"available")")) << c.what << ": " << last;
    EXPECT_FALSE(vk::runtime::block_on(state->installer_path.copy()).has_value()) << c.what;
    EXPECT_FALSE(vk::runtime::block_on(state->downloaded_update.copy()).has_value()) << c.what;
    EXPECT_TRUE(vk::runtime::block_on(state->candidate.copy()).has_value()) << c.what;
    EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe")) << c.what;
  }
}

// A check that began on the old channel stores nothing once the channel has changed, so a failed
// re-check on the new channel leaves nothing of the old one to download.
TEST_F(UpdaterFlow, ChannelChangeWinsOverARunningCheck) {
  const std::string body = pattern(10000);
  struct Case {
    std::string what;
    bool quiet;
  };
  for (const auto& c : std::vector<Case>{{"interactive check", false}, {"start-up check", true}}) {
    auto env = make_env();
    env->pubkey.reset();  // the release feed alone
    auto state = make_state(env, "nightly");
    vk::json::Value nightly = vk::json::Value::array();
    // One nightly prerelease, 1.3.0-nightly.7, which a check on nightly would offer.
    nightly.push_back({{"tag_name", "v1.3.0-nightly.7"}, {"prerelease", true}, {"draft", false},
                       {"assets", {{{"name", "app-setup.exe"}, {"browser_download_url", server.url("/assets/n.exe")},
                                    {"size", body.size()}}}}});
    // The switch to stable happens while the nightly answer is on its way.
    server.route("/repos/vorkel/desk/releases", [&, text = vk::json::dump_compact(nightly)](const vk::http::testing::LoggedRequest&) {
      vk::runtime::spawn([](std::shared_ptr<UpdaterState> s) -> vk::runtime::Task<void> {
        (void)co_await updates_channel_set(s, "stable");
      }(state));
      // The nightly answer is held until the change is announced, so it reaches the check only
      // after the channel is stable.
      EXPECT_TRUE(journal.wait_for("event zyr://updates-channel-changed"));
      return Reply{.body = text};
    });
    // Stable's lookup answers 500, which gives the check-network failure awaited below.
    server.route("/repos/vorkel/desk/releases/latest", Reply{.status = 500});
    server.route("/assets/n.exe", Reply{.body = body});
    journal.clear();
    run(run_update_check(state, c.quiet));
    // The wait covers the re-check the change started, which may end after run returns.
    ASSERT_TRUE(journal.wait_for(R"(event zyr://updates-presentation {"phase":"error","failure":"check-network"})"))
        << c.what;
    for (const auto& p : journal.phases()) EXPECT_FALSE(p.starts_with(R"({"phase":"available")")) << c.what << ": " << p;
    EXPECT_FALSE(vk::runtime::block_on(state->candidate.copy()).has_value()) << c.what;
    // The update button in "error" finds nothing to download and checks stable again.
    run([](std::shared_ptr<UpdaterState> s) -> vk::runtime::Task<void> { (void)co_await updates_open(s); }(state));
    // The old channel's asset is never fetched, and the sidecar gets no request.
    for (const auto& r : server.requests()) EXPECT_NE(r.path, "/assets/n.exe") << c.what;
    EXPECT_EQ(line_of(journal.lines(), "sidecar"), std::string::npos) << c.what;
    // The list route's handler captures this iteration's locals by reference, so it is replaced
    // before they go out of scope.
    server.route("/repos/vorkel/desk/releases", Reply{.status = 404});
  }
}

// Waits until the re-checks that changes started are over and none is pending (the test's own check
// or download has ended).
void settle(UpdaterState& state) {
  // Polls every 1 ms for up to 20000 tries, about 20 s; a timeout is recorded as a failure and the
  // test goes on to its checks.
  for (int i = 0; i < 20000; ++i) {
    // Both are needed: a running re-check or a pending one could still change the status.
    if (state.rechecks_running.load() == 0 && !state.recheck_pending.load()) return;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "the updater did not settle";
}

// A channel change at each step between taking the candidate and keeping the update (stable offers a
// release, nightly answers 500): the old channel's release is neither kept, nor put back, nor shown.
TEST_F(UpdaterFlow, ChannelChangeAtEachStepOfADownload) {
  const std::string body = pattern(20000);
  struct Case {
    bool native;
    std::string step;
  };
  // Six cases: feed and plug-in, each with the change made at "taking", "taken" and "storing".
  std::vector<Case> cases;
  for (bool native : {false, true}) {
    for (const char* step : {"taking", "taken", "storing"}) cases.push_back({native, step});
  }
  for (const auto& c : cases) {
    const std::string what = std::string(c.native ? "plug-in, " : "release feed, ") + c.step;
    fs::remove_all(temp / "vorkel-updates");
    publish("v1.1.0", "app-setup.exe", body);
    // Nightly answers 500, so the re-check after each change ends in "check-network".
    server.route("/repos/vorkel/desk/releases", Reply{.status = 500});
    auto env = make_env();
    auto update = std::make_shared<FakeUpdate>();
    update->v = "1.2.0";
    update->bytes.assign(1000, 1);
    {
      vk::MutexLock lock(plugin.mu);
      plugin.answers.clear();
      // In plug-in cases stable's first manifest endpoint offers 1.2.0; otherwise no endpoint
      // answers and the feed's 1.1.0 is found.
      if (c.native) plugin.answers.emplace(release_endpoints(env->feed, "stable").at(0), std::shared_ptr<webshell::Update>(update));
    }
    std::shared_ptr<UpdaterState> state;
    bool changed = false;
    // The hook makes the change once, at the case's step, and awaits it inside the hook before
    // returning.
    env->on_download_step = [&](std::string_view step) -> vk::runtime::Task<void> {
      if (step != c.step || changed) co_return;
      changed = true;
      (void)co_await updates_channel_set(state, "nightly");
    };
    state = make_state(env);
    run(run_update_check(state, true));
    ASSERT_TRUE(vk::runtime::block_on(state->candidate.copy()).has_value()) << what;
    journal.clear();
    run(update_download(state));
    // The re-check's error is awaited first, then settle waits for any re-check still running or
    // pending.
    ASSERT_TRUE(journal.wait_for(R"(event zyr://updates-presentation {"phase":"error","failure":"check-network"})")) << what;
    settle(*state);
    EXPECT_TRUE(changed) << what;
    for (const auto& p : journal.phases()) {
      EXPECT_FALSE(p.starts_with(R"({"phase":"ready")") || p.starts_with(R"({"phase":"available")")) << what << ": " << p;
    }
    EXPECT_EQ(journal.phases().back(), R"({"phase":"error","failure":"check-network"})") << what;
    // The update button in "error" finds nothing to download: it checks nightly again.
    EXPECT_FALSE(vk::runtime::block_on(state->candidate.copy()).has_value()) << what;
    EXPECT_FALSE(vk::runtime::block_on(state->installer_path.copy()).has_value()) << what;
    EXPECT_FALSE(vk::runtime::block_on(state->downloaded_update.copy()).has_value()) << what;
    EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0")) << what;
    // The sidecar is never locked, at any step.
    EXPECT_EQ(line_of(journal.lines(), "sidecar lock"), std::string::npos) << what;
  }
}

// A change once the update waits for installation: the sidecar's tasks are given back and the old
// channel's setup program goes with its folder.
TEST_F(UpdaterFlow, ChannelChangeInReady) {
  const std::string body = pattern(20000);
  for (bool native : {false, true}) {
    fs::remove_all(temp / "vorkel-updates");
    publish("v1.1.0", "app-setup.exe", body);
    server.route("/repos/vorkel/desk/releases", Reply{.body = "[]"});
    auto state = make_state(make_env());
    if (native) {
      auto update = std::make_shared<FakeUpdate>();
      update->v = "1.2.0";
      update->bytes.assign(1000, 1);
      run(state->candidate.set(UpdateCandidate(NativeCandidate{update, "1.2.0", std::nullopt})));
    } else {
      run(run_update_check(state, true));
    }
    run(update_download(state));
    ASSERT_TRUE(journal.phases().back().starts_with(R"({"phase":"ready")")) << native;
    // A plug-in update is kept as bytes in the state, so only the feed case leaves a file on disk.
    ASSERT_EQ(fs::exists(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe"), !native);
    journal.clear();
    (void)vk::runtime::block_on(updates_channel_set(state, "nightly"));
    settle(*state);
    const auto lines = journal.lines();
    // The lock taken for "ready" is given back exactly once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sidecar unlock"), 1) << native << ::testing::PrintToString(lines);
    EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0")) << native;
    EXPECT_FALSE(vk::runtime::block_on(state->installer_path.copy()).has_value()) << native;
    EXPECT_FALSE(vk::runtime::block_on(state->downloaded_update.copy()).has_value()) << native;
    // checkedAt is read back from the payload itself, so the comparison checks only the status's
    // shape and key order.
    EXPECT_EQ(journal.phases().back(), R"({"phase":"idle","upToDate":true,"checkedAt":)" +
                                           vk::json::dump_compact(vk::json::parse_strict(journal.phases().back())->at("checkedAt")) +
                                           "}")
        << native;
  }
}

// Two changes at the same moment: each answer says what became of its own request and names the
// channel in force as it answers, and what stays (the channel, its file and the last check's outcome)
// is the last applied change's.
TEST_F(UpdaterFlow, TwoChannelChangesAtOnce) {
  const std::string body = pattern(1000);
  publish("v1.1.0", "app-setup.exe", body);  // stable offers 1.1.0
  server.route("/repos/vorkel/desk/releases", Reply{.body = "[]"});  // nightly has nothing
  auto env = make_env();
  env->pubkey.reset();
  // Twenty rounds with fresh state, to meet different interleavings of the two threads.
  for (int round = 0; round < 20; ++round) {
    auto state = make_state(env, "stable");
    journal.clear();
    auto to_nightly = std::async(std::launch::async, [&] { return vk::runtime::block_on(updates_channel_set(state, "nightly")); });
    auto to_stable = std::async(std::launch::async, [&] { return vk::runtime::block_on(updates_channel_set(state, "stable")); });
    const auto nightly = to_nightly.get();
    const auto stable = to_stable.get();
    settle(*state);
    const std::string channel = vk::runtime::block_on(updates_channel_get(state))["channel"];
    // Nightly from stable is always applied; stable is applied only after it, and then stays.
    EXPECT_EQ(nightly["kind"], "applied") << round;
    EXPECT_EQ(channel, stable["kind"] == "applied" ? "stable" : "nightly") << round;
    // The answer given last (the later change's) names the channel that stays.
    EXPECT_EQ((stable["kind"] == "applied" ? stable : nightly)["state"]["channel"], channel) << round;
    // The file holds the bare channel name.
    EXPECT_EQ(read_file(state->channel_file.path), channel) << round;
    // The last presentation is the remaining channel's check: 1.1.0 on stable, up to date on
    // nightly.
    const std::string last = journal.phases().back();
    if (channel == "stable") {
      EXPECT_EQ(last, available_json("1.1.0", body.size())) << round;
    } else {
      EXPECT_TRUE(last.starts_with(R"({"phase":"idle","upToDate":true)")) << round << ": " << last;
    }
    const auto events = journal.lines();
    std::string last_event;
    // Only the last channel-changed event counts; it must name the channel that stayed.
    for (const auto& l : events) {
      if (l.starts_with("event zyr://updates-channel-changed ")) last_event = l;
    }
    EXPECT_NE(last_event.find("\"channel\":\"" + channel + "\""), std::string::npos) << round << ": " << last_event;
  }
}

// A change while the old channel's check still runs shows that a check is on its way, and the update
// button then starts nothing more: the new channel's check follows the old one.
TEST_F(UpdaterFlow, StatusAfterAChangeWhileTheOldCheckRuns) {
  auto env = make_env();
  env->pubkey.reset();
  auto state = make_state(env, "stable");
  std::promise<void> release;
  auto released = release.get_future().share();
  // The lookup blocks its server thread on the promise until the test releases it, so stable's
  // check keeps running.
  server.route("/repos/vorkel/desk/releases/latest", [&, released](const vk::http::testing::LoggedRequest&) {
    journal.add("stable asked");
    released.wait();
    return Reply{.status = 404};
  });
  server.route("/repos/vorkel/desk/releases", Reply{.body = "[]"});
  vk::runtime::spawn(run_update_check(state, true));
  ASSERT_TRUE(journal.wait_for("stable asked"));
  (void)vk::runtime::block_on(updates_channel_set(state, "nightly"));
  // While the old check runs the status reads "checking", and the press keeps it so.
  EXPECT_EQ(vk::json::dump_compact(vk::runtime::block_on(updates_status(state))), R"({"phase":"checking"})");
  ASSERT_TRUE(vk::runtime::block_on(updates_open(state)).ok());
  EXPECT_EQ(vk::json::dump_compact(vk::runtime::block_on(updates_status(state))), R"({"phase":"checking"})");
  // Released, stable's lookup answers 404; nightly's check then runs.
  release.set_value();
  ASSERT_TRUE(journal.wait_for(R"(event zyr://updates-presentation {"phase":"idle","upToDate":true)"));
  settle(*state);
  const auto requests = server.requests();
  EXPECT_EQ(requests.back().target, "/repos/vorkel/desk/releases?per_page=10");
  // The list was fetched once: the press started no second check.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/repos/vorkel/desk/releases"; }), 1);
}

// A size past what any download may take is refused by the look-up: not a byte is fetched, and the
// update button in "error" only looks again.
TEST_F(UpdaterFlow, ANamedSizePastTheBoundIsRefusedAtTheLookUp) {
  // 3221225472 bytes, more than the 2147483648 the failure text names as the bound.
  const std::uint64_t three_gib = 3ULL * 1024 * 1024 * 1024;
  vk::json::Value release = {{"tag_name", "v1.1.0"}, {"prerelease", false}, {"draft", false},
                             {"assets", {{{"name", "app-setup.exe"}, {"browser_download_url", server.url(asset_path("app-setup.exe"))},
                                          {"size", three_gib}}}}};
  server.route("/repos/vorkel/desk/releases/latest", Reply{.body = vk::json::dump_compact(release)});
  auto outcome = vk::runtime::block_on(github_release_lookup(make_env()->feed, "stable", *vk::semver::Version::parse("1.0.8")));
  ASSERT_TRUE(std::holds_alternative<CheckFailure>(outcome));
  EXPECT_EQ(std::get<CheckFailure>(outcome).text, "Download larger than 2147483648 bytes: the release names 3221225472");
  auto env = make_env();
  env->pubkey.reset();
  auto state = make_state(env);
  // Two presses both answer ok; with no candidate each only checks again and ends in "check".
  for (int press = 0; press < 2; ++press) ASSERT_TRUE(vk::runtime::block_on(updates_open(state)).ok());
  EXPECT_EQ(journal.phases().back(), R"({"phase":"error","failure":"check"})");
  // No asset address was ever requested.
  for (const auto& r : server.requests()) EXPECT_FALSE(r.path.starts_with("/assets/")) << r.path;
}

#ifndef _WIN32
// A failure of the partial file itself ends the download and leaves nothing behind, a full disk
// included (the partial file is turned into a way to a full device as the request comes in).
TEST_F(UpdaterFlow, FailedFileOperationsLeaveNothingBehind) {
  struct Case {
    std::string what;
    std::size_t body;
    std::function<void(const fs::path& folder)> trap;  // as the setup program is asked for
    std::string failure;
  };
  // A folder in place of the ".part" file breaks opening; a link to /dev/full makes the
  // 200000-byte body fail while writing and the 100-byte one at the flush; a folder at the final
  // name breaks the rename.
  const std::vector<Case> cases = {
      {"open", 5000, [](const fs::path& d) { fs::create_directory(d / "app-setup.exe.part"); }, "download"},
      {"write, disk full", 200000, [](const fs::path& d) { fs::create_symlink("/dev/full", d / "app-setup.exe.part"); },
       "download-space"},
      {"flush, disk full", 100, [](const fs::path& d) { fs::create_symlink("/dev/full", d / "app-setup.exe.part"); },
       "download-space"},
      {"rename", 5000, [](const fs::path& d) { fs::create_directories(d / "app-setup.exe" / "in the way"); }, "download"},
  };
  for (const auto& c : cases) {
    fs::remove_all(temp / "vorkel-updates");
    const std::string body = pattern(c.body);
    publish("v1.1.0", "app-setup.exe", body);
    // The trap runs as the asset is requested, when the version folder already exists and before
    // any byte is written.
    server.route(asset_path("app-setup.exe"), [&, body](const vk::http::testing::LoggedRequest&) {
      c.trap(temp / "vorkel-updates" / "1.1.0");
      return Reply{.body = body};
    });
    auto state = make_state(make_env());
    run(run_update_check(state, true));
    run(update_download(state));
    EXPECT_EQ(journal.phases().back(), R"({"phase":"error","version":"1.1.0","failure":")" + c.failure + "\"}") << c.what;
    // symlink_status also counts a leftover link to /dev/full as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe.part"))) << c.what;
    // The rename case keeps the version folder, because the blocking folder the test made is still
    // in it.
    if (c.what == "rename") {
      EXPECT_TRUE(fs::is_directory(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe")) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0")) << c.what;
    }
    EXPECT_TRUE(vk::runtime::block_on(state->candidate.copy()).has_value()) << c.what;
  }
}
#endif

// The signature comes from the address that gave the setup program, else from the next one (the
// mirror's), each fetch bounded like the look-up.
TEST_F(UpdaterFlow, TheMirrorsSignatureIsTried) {
  const std::string body = pattern(5000);
  const std::string sig_path = asset_path("app-setup.exe") + ".sig";
  struct Case {
    std::string what;
    Reply first_sig;
    std::string outcome;
  };
  // A missing or stalled signature at the feed address moves on to the mirror's signature; one
  // that arrives but cannot be read ends the download with "download".
  const std::vector<Case> cases = {
      {"missing", Reply{.status = 404}, "ready"},
      {"stalled", Reply{.body = std::string(3000, 'x'), .stall_after = 10}, "ready"},
      {"unusable is final", Reply{.body = "untrusted comment: x\n"}, R"({"phase":"error","version":"1.1.0","failure":"download"})"},
  };
  for (const auto& c : cases) {
    fs::remove_all(temp / "vorkel-updates");
    publish("v1.1.0", "app-setup.exe", body);
    server.route(sig_path, c.first_sig);
    server.route("/releases/1.1.0/app-setup.exe.sig", Reply{.body = signer.sign(body)});
    auto env = make_env();
    // A 1 s lookup timeout ends the stalled signature fetch, long before the 60 s download
    // timeout.
    env->feed.lookup_timeout = 1s;
    env->timings.download_timeout = 60s;
    auto state = make_state(env);
    run(run_update_check(state, true));
    run(update_download(state));
    const std::string last = journal.phases().back();
    if (c.outcome == "ready") {
      EXPECT_TRUE(last.starts_with(R"({"phase":"ready")")) << c.what << ": " << last;
      EXPECT_EQ(read_file(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe"), body) << c.what;
    } else {
      EXPECT_EQ(last, c.outcome) << c.what;
    }
    // The mirror's setup program is never fetched; only its signature is.
    for (const auto& r : server.requests()) EXPECT_NE(r.path, "/releases/1.1.0/app-setup.exe") << c.what;
  }
}

TEST_F(UpdaterFlow, TwoPressesInstallOnce) {
  auto state = make_state(make_env());
  const fs::path program = temp / "app-setup.exe";
  // A one-byte file, so start_program finds it.
  std::ofstream(program) << "x";
  run(state->installer_path.set(program));
  run(emit_update_presentation(state, status_ready("1.1.0", {}, {})));
  journal.clear();
  std::atomic<int> done{0};
  // Two presses run at once; exactly one may start the program and exit.
  for (int i = 0; i < 2; ++i) {
    vk::runtime::spawn([](std::shared_ptr<UpdaterState> s, std::atomic<int>& d) -> vk::runtime::Task<void> {
      (void)co_await updates_open(s);
      ++d;
    }(state, done));
  }
  while (done.load() < 2) std::this_thread::sleep_for(5ms);
  const auto lines = journal.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "start app-setup.exe"), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "exit 0"), 1);
}

TEST_F(UpdaterFlow, ChannelCommands) {
  auto state = make_state(make_env(), "stable");
  struct Case {
    std::string requested;
    std::string kind;
    std::string file_after;
    bool event;
  };
  // Names match exactly: a capital or a leading space fails, leaving the file and status alone
  // with no event; the current channel is "unchanged"; a new one is applied, written and
  // announced.
  const std::vector<Case> cases = {
      {"Stable", "failed", "stable", false},
      {" nightly", "failed", "stable", false},
      {"stable", "unchanged", "stable", false},
      {"nightly", "applied", "nightly", true},
      {"stable", "applied", "stable", true},
  };
  server.route("/repos/vorkel/desk/releases/latest", Reply{.status = 404});
  server.route("/repos/vorkel/desk/releases", Reply{.body = "[]"});
  for (const auto& c : cases) {
    journal.clear();
    const auto before = vk::runtime::block_on(updates_channel_get(state));
    auto answer = vk::runtime::block_on(updates_channel_set(state, c.requested));
    EXPECT_EQ(answer["kind"], c.kind) << c.requested;
    EXPECT_EQ(read_file(state->channel_file.path), c.file_after) << c.requested;
    const auto after = vk::runtime::block_on(updates_channel_get(state));
    if (c.kind == "applied") {
      EXPECT_EQ(after["channel"], c.requested);
      ASSERT_TRUE(journal.wait_for("event zyr://updates-presentation {\"phase\":\"idle\",\"upToDate\""));
      // The first line after an applied change is channel-changed, its payload equal to what
      // updates_channel_get then answers.
      EXPECT_EQ(journal.lines().at(0), "event zyr://updates-channel-changed " + vk::json::dump_compact(after));
    } else {
      EXPECT_EQ(after, before) << c.requested;
      EXPECT_TRUE(journal.lines().empty()) << c.requested;
    }
  }
  // A fresh state reports plain idle.
  EXPECT_EQ(vk::json::dump_compact(vk::runtime::block_on(updates_status(make_state(make_env())))), R"({"phase":"idle"})");
}

// A press of the update button after a channel change starts nothing of the old channel: pressed while
// the change writes its file (announced, and in effect for everything else), or with the change coming
// between the press's look at the status and its taking of the update.
TEST_F(UpdaterFlow, APressAfterAChannelChangeStartsNothingOfTheOldChannel) {
  const std::string body = pattern(20000);
  for (bool native : {false, true}) {
    for (const std::string when : {"change writing", "press claimed"}) {
      const std::string what = std::string(native ? "plug-in, " : "release feed, ") + when;
      fs::remove_all(temp / "vorkel-updates");
      publish("v1.1.0", "app-setup.exe", body);
      server.route("/repos/vorkel/desk/releases", Reply{.body = "[]"});
      auto env = make_env();
      std::shared_ptr<UpdaterState> state;
      bool done = false;
      std::optional<vk::Result<vk::json::Ordered>> press;
      if (when == "change writing") {
        // "change writing": the press is made from inside the change while it writes its file; it
        // answers ok but must install nothing.
        env->on_channel_step = [&](std::string_view step) -> vk::runtime::Task<void> {
          if (step != "writing" || done) co_return;
          done = true;
          press = co_await updates_open(state);
        };
      } else {
        // "press claimed": the change is made from inside the press's first install step, so the
        // press then fails with the channel-changed text.
        env->on_install_step = [&](std::string_view) -> vk::runtime::Task<void> {
          if (done) co_return;
          done = true;
          (void)co_await updates_channel_set(state, "nightly");
        };
      }
      state = make_state(env);
      if (native) {
        auto update = std::make_shared<FakeUpdate>();
        update->v = "1.2.0";
        update->bytes.assign(1000, 1);
        update->journal = &journal;
        run(state->candidate.set(UpdateCandidate(NativeCandidate{update, "1.2.0", std::nullopt})));
      } else {
        run(run_update_check(state, true));
      }
      run(update_download(state));
      ASSERT_TRUE(journal.phases().back().starts_with(R"({"phase":"ready")")) << what;
      journal.clear();
      if (when == "change writing") {
        (void)vk::runtime::block_on(updates_channel_set(state, "nightly"));
        ASSERT_TRUE(press.has_value()) << what;
        EXPECT_TRUE(press->ok()) << what;
      } else {
        press = vk::runtime::block_on(updates_open(state));
        ASSERT_FALSE(press->ok()) << what;
        EXPECT_EQ(press->error(), "Nothing to install: the update channel has changed") << what;
      }
      settle(*state);
      EXPECT_TRUE(done) << what;
      const auto lines = journal.lines();
      for (const auto& l : lines) {
        // No installation effect at all: no start, plug-in install, restart, exit, shutdown or
        // approval.
        for (const char* started : {"start", "plugin install", "restart", "exit", "shutdown", "approve"}) {
          EXPECT_FALSE(l.starts_with(started)) << what << ": " << l;
        }
        // "installing" is refused only in the "change writing" case; in the other it may be shown
        // before the press is refused.
        EXPECT_FALSE(l.find(R"("phase":"installing")") != std::string::npos && when == "change writing") << what;
      }
      // Either way, the lock held for "ready" is given back exactly once.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "sidecar unlock"), 1) << what << ::testing::PrintToString(lines);
      EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0")) << what;
      EXPECT_TRUE(journal.phases().back().starts_with(R"({"phase":"idle","upToDate":true)")) << what;
    }
  }
}

// Changes made at once answer in the order they were made, each naming the channel in force when it
// answers, so whichever answer comes last says what the channel file holds: the first change is held
// once it is in effect while two more are made. The answers are seen as each takes its turn (the
// caller's frame resumes a moment later).
TEST_F(UpdaterFlow, ChannelChangesAnswerInTheOrderTheyWereMade) {
  server.route("/repos/vorkel/desk/releases/latest", Reply{.status = 404});
  server.route("/repos/vorkel/desk/releases", Reply{.body = "[]"});
  auto env = make_env();
  env->pubkey.reset();
  std::atomic<bool> held{false};
  std::atomic<bool> go{false};
  std::atomic<int> answering{0};
  vk::Mutex mu;
  std::vector<std::string> answers;
  // Counts "answering" steps, records each "answered <json>" as "kind channel", and holds the
  // first "applied" step until go is set.
  env->on_channel_step = [&](std::string_view step) -> vk::runtime::Task<void> {
    if (step == "answering") ++answering;
    if (step.starts_with("answered ")) {
      // substr(9) drops the 9 characters of "answered ".
      const auto answer = *vk::json::parse_strict(step.substr(9));
      vk::MutexLock lock(mu);
      answers.push_back(answer["kind"].get<std::string>() + " " + answer["state"]["channel"].get<std::string>());
    }
    // exchange lets only the first applied step wait.
    if (step != "applied" || held.exchange(true)) co_return;
    while (!go.load()) co_await vk::runtime::sleep_for(1ms);
  };
  auto state = make_state(env, "stable");
  std::atomic<int> returned{0};
  const auto change = [&](std::string to) {
    vk::runtime::spawn([](std::shared_ptr<UpdaterState> s, std::string t, std::atomic<int>* r) -> vk::runtime::Task<void> {
      (void)co_await updates_channel_set(s, t);
      ++*r;
    }(state, std::move(to), &returned));
  };
  // Nightly is held once applied; two stable changes follow, each awaited until it reaches
  // "answering", which fixes the order they were made in.
  change("nightly");
  ASSERT_TRUE(vk::testing::eventually([&] { return held.load(); }));
  change("stable");
  ASSERT_TRUE(vk::testing::eventually([&] { return answering.load() == 1; }));
  change("stable");
  ASSERT_TRUE(vk::testing::eventually([&] { return answering.load() == 2; }));
  go = true;
  ASSERT_TRUE(vk::testing::eventually([&] { return returned.load() == 3; }));
  settle(*state);
  vk::MutexLock lock(mu);
  // Nightly's answer names stable, the channel in force when it answers; the first stable change
  // is applied, the second finds stable already set.
  EXPECT_EQ(answers, (std::vector<std::string>{"applied stable", "applied stable", "unchanged stable"}));
  EXPECT_EQ(read_file(state->channel_file.path), "stable");
}

// The status follows a change at once, before its file is written: the old channel's "available" and
// a stopped download's "downloading" give way to the new channel's status, and no progress of the
// stopped download lands after it.
TEST_F(UpdaterFlow, TheStatusFollowsAChangeAtOnce) {
  const std::string body = pattern(1000);
  publish("v1.1.0", "app-setup.exe", body);
  server.route("/repos/vorkel/desk/releases", Reply{.body = "[]"});
  auto env = make_env();
  env->pubkey.reset();
  for (const std::string shown : {"available", "downloading"}) {
    std::shared_ptr<UpdaterState> state;
    std::optional<std::string> while_writing;
    env->on_channel_step = [&](std::string_view step) -> vk::runtime::Task<void> {
      // The status is read from inside the change at its "writing" step, before the file is
      // written.
      if (step == "writing") while_writing = vk::json::dump_compact(co_await updates_status(state));
    };
    state = make_state(env, "stable");
    std::optional<vk::runtime::OnePermit::Permit> download;
    if (shown == "available") {
      run(run_update_check(state, true));
    } else {
      // Holding the operation guard and showing "downloading" stands for a running download
      // without starting one.
      download = state->operation_guard.try_acquire();
      run(emit_update_presentation(state, status_downloading("1.1.0", 10.0, 100, 1000, std::nullopt)));
    }
    ASSERT_TRUE(journal.phases().back().starts_with(R"({"phase":")" + shown)) << shown;
    journal.clear();
    (void)vk::runtime::block_on(updates_channel_set(state, "nightly"));
    ASSERT_TRUE(while_writing.has_value()) << shown;
    // During the write the status is already idle or checking, not the old "available" or
    // "downloading".
    EXPECT_TRUE(*while_writing == R"({"phase":"idle"})" || *while_writing == R"({"phase":"checking"})")
        << shown << ": " << *while_writing;
    if (download) {
      // A publish time 1 s back lets the throttle pass this progress event; it must still not
      // replace "checking".
      auto last_published = std::chrono::steady_clock::now() - 1s;
      emit_presentation_sync(*state, last_published, status_downloading("1.1.0", 20.0, 200, 1000, std::nullopt));
      EXPECT_EQ(journal.phases().back(), R"({"phase":"checking"})") << shown;
      EXPECT_EQ(vk::json::dump_compact(vk::runtime::block_on(updates_status(state))), R"({"phase":"checking"})") << shown;
      // Returning the guard lets the re-check held back by the running download go ahead.
      finish_operation(state, download);
    }
    settle(*state);
    EXPECT_TRUE(journal.phases().back().starts_with(R"({"phase":"idle","upToDate":true)")) << shown;
  }
}

#ifndef _WIN32
// A setup program past the process's file-size limit (SIGXFSZ ignored, as the program does) fails for
// lack of space, and leaves no partial file.
TEST_F(UpdaterFlow, AFileSizeLimitIsALackOfSpace) {
  const std::string body = pattern(300000);
  publish("v1.1.0", "app-setup.exe", body);
  auto state = make_state(make_env());
  run(run_update_check(state, true));
  journal.clear();
  // With SIGXFSZ ignored, passing the limit makes the write fail instead of ending the process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit limit = was;
  // A 64 KiB soft limit, well below the 300000-byte body.
  limit.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  run(update_download(state));
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(journal.phases().back(), R"({"phase":"error","version":"1.1.0","failure":"download-space"})");
  EXPECT_FALSE(fs::exists(temp / "vorkel-updates" / "1.1.0" / "app-setup.exe.part"));
  // classify_download_error is pure, so the wording of a file-size failure is checked directly to
  // map to "download-space".
  EXPECT_EQ(classify_download_error("Failed writing update file: File too large (no space left under the process's "
                                    "file-size limit of 65536 bytes)"),
            "download-space");
}
#endif

}  // namespace
}  // namespace vorkel::updater::testing
