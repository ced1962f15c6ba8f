/*
 * Implements the fixture's recording and faking pieces. Journal reads and waits on its lines;
 * FakeUpdate plays out a scripted plug-in download and install; FakeUpdater answers checks from
 * FakePlugin's per-endpoint table; UpdaterFlow builds an UpdaterEnv whose outward effects (events,
 * sidecar requests, starting a program, exit approval, exit, restart) each become a journal line.
 * SetUp starts the runtime before the test body and TearDown shuts it down, so make_env,
 * make_state and any task run only between the two. publish routes the local HTTPS server so the
 * release lookup finds one asset and, when asked, its signature.
 */
#include "flow_fixture.hpp"

#include <vk/json.hpp>

namespace vorkel::updater::testing {

// Keeps only presentation events and strips the event name, so callers compare bare JSON payloads
// in emission order.
std::vector<std::string> Journal::phases() const {
  // The trailing space is the separator that make_env's emit writes between the event name and its
  // payload.
  static const std::string prefix = "event zyr://updates-presentation ";
  std::vector<std::string> out;
  for (const auto& l : lines()) {
    if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
  }
  return out;
}

// Counts matching lines from the start on every wake, so n is the n-th matching line overall, not
// the n-th since the call.
bool Journal::wait_for(const std::string& prefix, std::size_t n) const {
  // The deadline is fixed once, so wakes for unrelated lines do not stretch the 20 s limit.
  const auto end = std::chrono::steady_clock::now() + 20s;
  vk::MutexLock lock(mu_);
  while (true) {
    std::size_t seen = 0;
    for (const auto& l : lines_) seen += l.starts_with(prefix) ? 1 : 0;
    if (seen >= n) return true;
    // add appends and notifies under the same mutex, so a line cannot slip in between this count
    // and the wait unseen.
    if (lock.wait_until(cv_, end) == std::cv_status::timeout) return false;
  }
}

// Every chunk is reported before the outcome is chosen, so a download_error still arrives after
// the full transfer. For 4000 bytes in chunks of 100 the callback sees 40 calls of (100, 4000).
vk::runtime::Task<vk::Result<std::vector<std::uint8_t>>> FakeUpdate::download(webshell::DownloadChunk on_chunk) {
  if (journal) journal->add("plugin download " + v);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    // The last chunk is the remainder: 1000 bytes with chunk 64 give 15 calls of 64 and one of 40.
    on_chunk(std::min(chunk, bytes.size() - at), bytes.size());
    // A pause leaves room for progress events and a cancellation between chunks; with no pause the
    // loop never suspends.
    if (chunk_pause.count() > 0) co_await vk::runtime::sleep_for(chunk_pause);
  }
  if (download_error) co_return *download_error;
  co_return bytes;
}

vk::runtime::Task<vk::Result<void>> FakeUpdate::install(std::vector<std::uint8_t> b) {
  // Journals the size actually handed in, so a test can tell whether install got the downloaded
  // bytes.
  if (journal) journal->add("plugin install " + std::to_string(b.size()) + " bytes");
  if (install_error) co_return vk::error(*install_error);
  co_return vk::Result<void>();
}

namespace {

// Each check records the endpoint this updater was built for and answers from FakePlugin's table
// under its lock; an endpoint without an entry gets a connection error in curl's wording, so the
// flow treats it as a network failure.
struct FakeUpdater : webshell::Updater {
  FakePlugin* plugin;
  std::string endpoint;
  vk::runtime::Task<vk::Result<std::shared_ptr<webshell::Update>>> check() override {
    vk::MutexLock lock(plugin->mu);
    plugin->asked.push_back(endpoint);
    auto it = plugin->answers.find(endpoint);
    if (it == plugin->answers.end()) co_return vk::error("curl error 7: Couldn't connect to server");
    co_return it->second;
  }
};

}  // namespace

void UpdaterFlow::SetUp() {
  // The runtime must run before any task a test starts, and is stopped again in TearDown.
  vk::runtime::start({4, 4});
  temp = scratch.path();
}

void UpdaterFlow::TearDown() { vk::runtime::shutdown(); }

std::shared_ptr<UpdaterEnv> UpdaterFlow::make_env() {
  auto env = std::make_shared<UpdaterEnv>();
  env->package_version = "1.0.8";
  env->feed = FeedSettings{.release_api = server.url(""),
                           .release_site = server.url("/site"),
                           .release_repository = "vorkel/desk",
                           .mirror_base = server.url("/releases"),
                           .ca_file = ca.ca_file()};
  env->pubkey = signer.public_key_base64();
  env->temp_dir = temp;
  // Short timings keep the tests quick; progress_interval is the 120 ms throttle that
  // check_progress in the flow tests measures against.
  env->timings = Timings{.startup_delay = 50ms, .progress_interval = 120ms, .manifest_timeout = 5s, .download_timeout = 5s};
  env->emit = [this](const std::string& event, const std::string& payload) { journal.add("event " + event + " " + payload); };
  // The updater keeps only o.endpoints.at(0), so FakePlugin's answer is looked up by the first
  // endpoint of each build; at throws on an empty list.
  env->build_updater = [this](const webshell::UpdaterOptions& o) -> vk::Result<std::shared_ptr<webshell::Updater>> {
    auto u = std::make_shared<FakeUpdater>();
    u->plugin = &plugin;
    u->endpoint = o.endpoints.at(0);
    return std::shared_ptr<webshell::Updater>(u);
  };
  env->sidecar_tasks = [this](std::string action) -> vk::runtime::Task<void> {
    journal.add("sidecar " + action);
    co_return;
  };
  env->sidecar_shutdown = [this]() -> vk::runtime::Task<void> {
    journal.add("shutdown");
    co_return;
  };
  // A missing file fails with the platform's wording, which the failed-installation test expects
  // inside its error text; only the file name is journaled so tests need not know the scratch
  // path.
  env->start_program = [this](const std::filesystem::path& p) -> vk::Result<void> {
    if (!std::filesystem::exists(p)) return vk::error("No such file or directory");
    journal.add("start " + p.filename().string());
    return {};
  };
  env->approve_exit = [this] { journal.add("approve"); };
  env->exit = [this](int code) { journal.add("exit " + std::to_string(code)); };
  env->restart = [this] { journal.add("restart"); };
  return env;
}

// The channel file is written before the state is made, so the state starts on `channel`; the
// write's result is discarded.
std::shared_ptr<UpdaterState> UpdaterFlow::make_state(std::shared_ptr<UpdaterEnv> env, std::string channel) {
  const auto dir = temp / "settings";
  std::filesystem::create_directories(dir);
  settings::SettingsFile file{.path = dir / "update-channel.txt"};
  (void)settings::write_settings_file(file, channel);
  return new_updater_state(std::move(env), file);
}

// The release carries body "Notes" and the body's real size, so an available status shows
// releaseNotes "Notes" and totalBytes equal to body.size(); without sign no .sig route is set.
void UpdaterFlow::publish(const std::string& tag, const std::string& asset, const std::string& body, bool sign) {
  vk::json::Value release = {{"tag_name", tag},
                             {"prerelease", false},
                             {"draft", false},
                             {"body", "Notes"},
                             {"assets",
                              {{{"name", asset},
                                {"browser_download_url", server.url(asset_path(asset))},
                                {"size", body.size()}}}}};
  server.route("/repos/vorkel/desk/releases/latest", Reply{.body = vk::json::dump_compact(release)});
  server.route(asset_path(asset), Reply{.body = body});
  if (sign) server.route(asset_path(asset) + ".sig", Reply{.body = signer.sign(body)});
}

}  // namespace vorkel::updater::testing
