// Peak memory of the updater's bounded reads while a body larger than the bound is offered: the
// plug-in's download (bound 2 GiB when the answer names no length) and the release-feed lookup (16 MiB);
// and of the reads that must stay near their input: the release feed's setup program downloaded and
// verified at the bound (lowered), a release look-up answer of 16 MiB that parses, and a page's three
// rounds of check and download of one update (the memory they keep).
// A separate server process offers the bodies; each fetch runs in a child process of its own, whose
// peak RSS the kernel reports at its end. The baseline is the same child fetching 64 KiB in this run.
// Env: VK_BENCH_UPDATER_BOUND_MIB lowers the plug-in's bound (default: the product's 2048);
// VK_BENCH_UPDATER_SETUP_MIB sizes the setup program (default 256; the server holds it once to sign it).
//
// This program runs itself as the server ("serve <bound>") and as each child ("plugin ..." / "feed ...").
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <updater/flow.hpp>
#include <updater/release_feed.hpp>
#include <updater_plugin.hpp>

#include "minisign_signer.hpp"
#include "test_server.hpp"
#include "update_manifest.hpp"

// Passed to posix_spawn so each child inherits this process's environment.
extern char** environ;

namespace {

using vk::http::testing::Reply;
using webshell::updater::kMaxFeedLookupBody;
using webshell::updater::kMiB;
using webshell::updater::testing::update_manifest;

// Body size of every baseline fetch: 64 KiB.
constexpr std::size_t kSmall = 64 * 1024;
// Each over-bound body is its bound plus 64 MiB, so a fetch that stops at the bound stops well
// before the body ends.
constexpr std::uint64_t kOver = 64 * kMiB;  // offered past each bound

// ---- the server process ------------------------------------------------------------------------

// A latest release of exactly kMaxFeedLookupBody bytes that parses: many assets, the setup program last.
std::string release_at_bound() {
  // Builds the JSON prefix of a release with an empty body text. Asset entries are appended to it,
  // and the setup-program asset is appended last as the tail.
  std::string text = R"({"tag_name":"v1.0.0","prerelease":false,"draft":false,"body":"notes","assets":[)";
  const std::string tail = R"({"name":"app-setup.exe","browser_download_url":"https://dl.example/app-setup.exe","size":7}]})";
  // Each appended entry is well under the 200-byte margin, so prefix, entries and tail together
  // never pass kMaxFeedLookupBody.
  for (std::size_t i = 0; text.size() + tail.size() + 200 < kMaxFeedLookupBody; ++i) {
    text += R"({"name":"notes-)" + std::to_string(i) +
            R"(.txt","browser_download_url":"https://dl.example/notes.txt","size":)" + std::to_string(i) + "},";
  }
  text += tail;
  // Inserts spaces just before the final '}', where JSON allows whitespace. The count is the bound
  // minus the current size, so the answer is exactly kMaxFeedLookupBody bytes and still parses.
  text.insert(text.size() - 1, kMaxFeedLookupBody - text.size(), ' ');
  return text;
}

// Registers every route the children fetch, prints the three start-up lines, then idles until its
// standard input closes.
int serve(std::uint64_t bound, std::uint64_t setup) {
  vk::http::testing::TestCa ca;
  vk::http::testing::TestServer server(&ca);
  vk::minisign::testing::Signer signer;
  const std::string unit(kMiB, 'u');
  // The number of one-MiB units to repeat. With the default 2048 MiB bound this is (2048 + 64) MiB
  // / 1 MiB = 2112 repeats.
  const std::uint64_t plugin_units = (bound + kOver) / kMiB;
  // The 16 MiB lookup bound plus 64 MiB gives 80 units.
  const std::uint64_t feed_units = (kMaxFeedLookupBody + kOver) / kMiB;

  const std::string small(kSmall, 's');
  // Every plug-in manifest carries the signature of the 64 KiB body, whichever of the three URLs
  // it names.
  const auto manifest = [&](const std::string& name) {
    return update_manifest("9.0.0", server.url("/plugin/" + name + ".exe"), signer.sign(small),
                           webshell::updater::default_target(), "null");
  };
  for (const char* name : {"small", "undeclared", "declared"}) {
    server.route(std::string("/plugin/") + name + ".json", Reply{.body = manifest(name)});
  }
  server.route("/plugin/small.exe", Reply{.body = small});
  // The same units without a Content-Length header, so the client cannot know the size in advance.
  server.route("/plugin/undeclared.exe", Reply{.body = unit, .content_length = false, .repeat = plugin_units});
  server.route("/plugin/declared.exe", Reply{.body = unit, .repeat = plugin_units});

  const std::string release = R"({"tag_name":"v1.0.0","prerelease":false,"draft":false,"assets":[],"body":")";
  // The prefix, plus 'n' filler, plus the two closing characters '"' and '}' make the whole answer
  // exactly kSmall bytes.
  server.route("/repos/bench/small/releases/latest",
               Reply{.body = release + std::string(kSmall - release.size() - 2, 'n') + "\"}"});
  server.route("/repos/bench/undeclared/releases/latest",
               Reply{.body = unit, .content_length = false, .repeat = feed_units});
  server.route("/repos/bench/declared/releases/latest", Reply{.body = unit, .repeat = feed_units});
  server.route("/repos/bench/parsed/releases/latest", Reply{.body = release_at_bound()});

  // The setup programs, signed: one of 64 KiB and one at the size asked for.
  server.route("/setup/small.exe", Reply{.body = small});
  server.route("/setup/small.exe.sig", Reply{.body = signer.sign(small)});
  {
    std::string whole;
    whole.reserve(setup);
    // Only whole MiB units are used, here and in the repeat count further down, so the signed
    // bytes and the served bytes are the same.
    for (std::uint64_t i = 0; i < setup / kMiB; ++i) whole += unit;
    const std::string sig = signer.sign(whole);
    server.route("/setup/large.exe.sig", Reply{.body = sig});
    server.route("/page/large.json", Reply{.body = update_manifest("9.0.0", server.url("/setup/large.exe"), sig,
                                                                   webshell::updater::default_target(), "null")});
  }
  server.route("/setup/large.exe", Reply{.body = unit, .repeat = setup / kMiB});

  // Prints the base URL, the CA file path and the public key, one per line, in the order bench
  // reads them. std::endl flushes, so the parent does not wait on a buffer.
  std::cout << server.url("") << "\n" << ca.ca_file().string() << "\n" << signer.public_key_base64() << std::endl;
  // Serves until the benchmark closes our input.
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

// ---- the child processes -----------------------------------------------------------------------

int fetch_plugin(const std::string& manifest, const std::string& ca, const std::string& pubkey, std::uint64_t bound) {
  vk::runtime::start({2, 2});
  webshell::updater::Plugin plugin(
      {.pubkey = pubkey, .current_version = "1.0.0", .ca_file = ca, .user_agent = "bench", .max_download = bound}, nullptr);
  std::string outcome;
  // Each stage that fails ends the chain with its error text. The child still exits 0, so outcomes
  // appear in the printed line rather than in the exit status.
  if (auto updater = plugin.build({.endpoints = {manifest}}); !updater) {
    outcome = "build: " + updater.error();
  } else if (auto update = vk::runtime::block_on((*updater)->check()); !update || !*update) {
    outcome = update ? "no update" : "check: " + update.error();
  } else {
    auto bytes = vk::runtime::block_on((*update)->download({}));
    // On success only the byte count is reported, not the bytes.
    outcome = bytes ? std::to_string(bytes->size()) + " bytes" : bytes.error();
  }
  vk::runtime::shutdown();
  std::cout << outcome << std::endl;
  return 0;
}

// Resident memory of the process now, in MiB.
double resident_mib() {
  // The second field of /proc/self/statm is the resident size in pages. It is multiplied by the
  // page size and divided by kMiB.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    // If the file cannot be parsed, resident memory is reported as 0.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMiB;
}

// A page's rounds of "check" then "download" of the same update, each on a new id as a page that
// checks again gets: the resident memory after each round.
int page_rounds(const std::string& manifest, const std::string& ca, const std::string& pubkey, int rounds) {
  vk::runtime::start({2, 2});
  auto plugin = std::make_shared<webshell::updater::Plugin>(
      webshell::updater::PluginConfig{.pubkey = pubkey, .endpoints = {manifest}, .current_version = "1.0.0", .ca_file = ca},
      nullptr);
  auto table = std::make_shared<webshell::ResourceTable>();
  // Turns the callback-based serve into a blocking call. The callback's reference to `done` stays
  // valid because got.get() waits for it before `call` returns.
  const auto call = [&](const std::string& command, const std::string& args) {
    std::promise<std::pair<bool, std::string>> done;
    auto got = done.get_future();
    plugin->serve(table, "main", command, args, [&done](bool ok, std::string text) { done.set_value({ok, std::move(text)}); });
    return got.get();
  };
  std::string outcome = "resident MiB after each round:";
  for (int i = 0; i < rounds; ++i) {
    auto checked = call("check", "{}");
    // The rid is found by text search. For an answer like {"rid":7,...} it is the text between the
    // 6 characters of "rid": and the next comma, here "7".
    const auto at = checked.second.find("\"rid\":");
    // A failed check, or an answer without a rid, stops the rounds and reports that text.
    if (!checked.first || at == std::string::npos) {
      outcome = "check: " + checked.second;
      break;
    }
    const std::string rid = checked.second.substr(at + 6, checked.second.find(',', at) - at - 6);
    // The download names the update by the rid this round's check returned.
    if (auto got = call("download", R"({"rid":)" + rid + "}"); !got.first) {
      outcome = "download: " + got.second;
      break;
    }
    char figure[32];
    // Resident memory is sampled after each full round, so growth from round to round shows what
    // the rounds keep.
    std::snprintf(figure, sizeof figure, " %.0f", resident_mib());
    outcome += figure;
  }
  // The plug-in is released before the runtime shuts down.
  plugin.reset();
  vk::runtime::shutdown();
  std::cout << outcome << std::endl;
  return 0;
}

// The release feed's setup program through the program's own download: transfer, then verification.
int fetch_setup(const std::string& url, const std::string& ca, const std::string& pubkey, std::uint64_t size) {
  vk::runtime::start({2, 2});
  namespace up = vorkel::updater;
  // The scratch directory serves as the updater's temp_dir for the downloaded file.
  vk::testing::ScratchDir scratch;
  auto env = std::make_shared<up::UpdaterEnv>();
  env->package_version = "1.0.0";
  env->feed.ca_file = ca;
  env->pubkey = pubkey;
  env->temp_dir = scratch.path();
  auto state = std::make_shared<up::UpdaterState>(env);
  // The declared size is passed on the command line, so the download knows its expected length.
  up::FeedCandidate c{.version = "9.0.0", .urls = {url}, .asset_name = "setup.exe", .size = size};
  // The candidate must be set before update_download runs, since the download reads it from the
  // shared state.
  vk::runtime::block_on(state->candidate.set(up::UpdateCandidate(std::move(c))));
  vk::runtime::block_on(up::update_download(state));
  const up::UpdateStatus shown = vk::runtime::block_on(state->status.copy());
  vk::runtime::shutdown();
  // Prints the phase the status reached, followed by the failure text when there is one.
  std::cout << shown.phase << (shown.failure ? " " + *shown.failure : std::string()) << std::endl;
  return 0;
}

int fetch_feed(const std::string& api, const std::string& repository, const std::string& ca) {
  vk::runtime::start({2, 2});
  const vorkel::updater::FeedSettings feed{.release_api = api, .release_repository = repository, .ca_file = ca};
  // The running version, 9.0.0, is above the served tags' v1.0.0. A lookup that parses therefore
  // reports "no update", and the other outcomes show a failure text.
  auto running = *vk::semver::Version::parse("9.0.0");
  auto found = vk::runtime::block_on(vorkel::updater::github_release_lookup(feed, "stable", running));
  vk::runtime::shutdown();
  // Only a CheckFailure carries text. Any alternative other than NoUpdate is printed as "an
  // update".
  if (auto* failure = std::get_if<vorkel::updater::CheckFailure>(&found)) {
    std::cout << failure->text << std::endl;
  } else {
    std::cout << (std::holds_alternative<vorkel::updater::NoUpdate>(found) ? "no update" : "an update") << std::endl;
  }
  return 0;
}

// ---- the benchmark -----------------------------------------------------------------------------

struct Child {
  // -1 until posix_spawn fills it in.
  pid_t pid = -1;
  FILE* out = nullptr;  // its standard output
  // -1 unless the child was spawned with keep_input.
  int in = -1;          // its standard input, when kept
};

// Re-runs this program as a child, with one pipe for its standard output and one for its standard
// input. Pipe errors and spawn errors end the whole benchmark.
Child spawn(const std::vector<std::string>& args, bool keep_input) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  // File actions run in order, so the originals are closed in the child only after the dup2 calls
  // have copied them onto fds 0 and 1.
  for (int fd : {out[0], out[1], in[0], in[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  // /proc/self/exe names this same program, so the first argument only fills argv[0].
  if (posix_spawn(&c.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copies of the pipe ends it does not use lets read_line see EOF when the
  // child exits. Closing in[1] when the input is not kept gives the child EOF on its input at
  // once.
  close(out[1]);
  close(in[0]);
  if (keep_input) {
    c.in = in[1];
  } else {
    close(in[1]);
  }
  c.out = fdopen(out[0], "r");
  return c;
}

// Reads up to a newline, which is dropped, or up to EOF. A child that prints nothing yields an
// empty string.
std::string read_line(FILE* f) {
  std::string line;
  for (int ch; (ch = std::fgetc(f)) != EOF && ch != '\n';) line += static_cast<char>(ch);
  return line;
}

struct Measured {
  std::string outcome;
  double peak_mib = 0;
  double seconds = 0;
  double cpu_seconds = 0;
};

// Wall time runs from just before the spawn until the child has been reaped. wait4 returns that
// one child's resource usage.
Measured measure(const std::vector<std::string>& args) {
  const auto t0 = std::chrono::steady_clock::now();
  Child c = spawn(args, false);
  Measured m{.outcome = read_line(c.out)};
  std::fclose(c.out);
  int status = 0;
  rusage usage{};
  wait4(c.pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // ru_maxrss is the peak in KiB, so dividing by 1024 gives MiB.
  m.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  m.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  // An abnormal or non-zero exit is marked in the outcome text.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) m.outcome = "child failed: " + m.outcome;
  return m;
}

// Columns: peak, peak over the baseline, ratio to the baseline, and the excess as a share of the
// bound. For example, a 20 MiB excess against a 2048 MiB bound gives 0.010. A baseline row
// compared with itself shows 0 excess and a ratio of 1.
void row(const std::string& what, const Measured& m, const Measured& base, std::uint64_t bound) {
  const double over = m.peak_mib - base.peak_mib;
  std::printf("  %-28s %9.1f %9.1f %8.2f %10.3f %7.1f %7.1f  %s\n", what.c_str(), m.peak_mib, over,
              m.peak_mib / base.peak_mib, over / (static_cast<double>(bound) / kMiB), m.seconds, m.cpu_seconds,
              m.outcome.c_str());
}

int bench() {
  std::uint64_t bound = webshell::updater::kMaxUnsizedDownload;
  // The variable is read in MiB. Text that strtoull cannot parse yields 0, which makes the bound
  // 0.
  if (const char* mib = std::getenv("VK_BENCH_UPDATER_BOUND_MIB")) bound = std::strtoull(mib, nullptr, 10) * kMiB;
  std::uint64_t setup = 256 * kMiB;
  if (const char* mib = std::getenv("VK_BENCH_UPDATER_SETUP_MIB")) setup = std::strtoull(mib, nullptr, 10) * kMiB;
  // Input is kept so the server runs until close(server.in) ends its read loop.
  Child server = spawn({"bench_updater_bounds", "serve", std::to_string(bound), std::to_string(setup)}, true);
  const std::string base = read_line(server.out);
  const std::string ca = read_line(server.out);
  const std::string pubkey = read_line(server.out);
  // Only the last of the three start-up lines is checked. A server that died early leaves it empty
  // at EOF.
  if (pubkey.empty()) {
    std::cerr << "bench_updater_bounds: the server did not start\n";
    return 1;
  }
  const std::string bound_text = std::to_string(bound);
  const auto plugin = [&](const char* name) {
    return measure({"bench_updater_bounds", "plugin", base + "/plugin/" + name + ".json", ca, pubkey, bound_text});
  };
  const auto feed = [&](const char* name) {
    return measure({"bench_updater_bounds", "feed", base, std::string("bench/") + name, ca});
  };

  std::printf("peak RSS of a child process per fetch; baseline: the same child fetching %zu KiB in this run\n",
              kSmall / 1024);
  std::printf("  %-28s %9s %9s %8s %10s %7s %7s  %s\n", "case", "peak_MiB", "over_MiB", "x_base", "over/bound", "secs",
              "cpu_s", "outcome");
  std::printf("plug-in download, bound %llu MiB\n", static_cast<unsigned long long>(bound / kMiB));
  // Each group measures its own baseline first, in this run, and compares its other rows against
  // it.
  const Measured plugin_base = plugin("small");
  row("baseline, 64 KiB", plugin_base, plugin_base, bound);
  row("no length, bound + 64 MiB", plugin("undeclared"), plugin_base, bound);
  row("declared bound + 64 MiB", plugin("declared"), plugin_base, bound);
  std::printf("release-feed lookup, bound %llu MiB\n", static_cast<unsigned long long>(kMaxFeedLookupBody / kMiB));
  const Measured feed_base = feed("small");
  row("baseline, 64 KiB", feed_base, feed_base, kMaxFeedLookupBody);
  row("no length, bound + 64 MiB", feed("undeclared"), feed_base, kMaxFeedLookupBody);
  row("declared bound + 64 MiB", feed("declared"), feed_base, kMaxFeedLookupBody);
  row("16 MiB answer that parses", feed("parsed"), feed_base, kMaxFeedLookupBody);
  std::printf("release-feed setup program downloaded and verified, %llu MiB (the bound lowered)\n",
              static_cast<unsigned long long>(setup / kMiB));
  const auto setup_fetch = [&](const char* name, std::uint64_t size) {
    return measure({"bench_updater_bounds", "setup", base + "/setup/" + name + ".exe", ca, pubkey, std::to_string(size)});
  };
  const Measured setup_base = setup_fetch("small", kSmall);
  row("baseline, 64 KiB", setup_base, setup_base, setup);
  row("setup program at the size", setup_fetch("large", setup), setup_base, setup);
  std::printf("a page's three rounds of check and download of that setup program as a plug-in update\n");
  // Compared against the setup baseline and the setup size, since the page manifest points at the
  // large setup program.
  row("three rounds", measure({"bench_updater_bounds", "page", base + "/page/large.json", ca, pubkey, "3"}), setup_base,
      setup);
  std::printf("(over/bound: the peak over the baseline as a share of the bound; 1.0 holds the bound once)\n");

  // Closing the server's input ends its getline loop. The server is then reaped.
  close(server.in);
  std::fclose(server.out);
  waitpid(server.pid, nullptr, 0);
  return 0;
}

}  // namespace

// Dispatches on the first argument together with the argument count, to the server or one of the
// child forms. No arguments runs the benchmark, and any other form prints usage and returns 2.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "serve") {
    return serve(std::strtoull(args[1].c_str(), nullptr, 10), std::strtoull(args[2].c_str(), nullptr, 10));
  }
  if (args.size() == 5 && args[0] == "setup") {
    return fetch_setup(args[1], args[2], args[3], std::strtoull(args[4].c_str(), nullptr, 10));
  }
  if (args.size() == 5 && args[0] == "plugin") {
    return fetch_plugin(args[1], args[2], args[3], std::strtoull(args[4].c_str(), nullptr, 10));
  }
  if (args.size() == 4 && args[0] == "feed") return fetch_feed(args[1], args[2], args[3]);
  if (args.size() == 5 && args[0] == "page") return page_rounds(args[1], args[2], args[3], std::atoi(args[4].c_str()));
  if (!args.empty()) {
    std::cerr << "usage: bench_updater_bounds (the children's forms are its own)\n";
    return 2;
  }
  return bench();
}
