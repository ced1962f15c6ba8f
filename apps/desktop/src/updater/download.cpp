#include "flow.hpp"
#include "operation.hpp"

#include <bounds.hpp>
#include <updater_plugin.hpp>
#include <vk/http_task.hpp>
#include <vk/minisign.hpp>
#include <vk/semver.hpp>
#include <vk/private_folder.hpp>
#include <vk/random.hpp>
#include <vk/text.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <cstdio>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <memory>
#include <system_error>

namespace vorkel::updater {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A success carries its artifact, stored only once the last look at the cancellation has passed; any
// other end its error, of kind cancelled when the user stopped it.
struct DownloadEnd {
  std::optional<vk::Error> error;
  std::optional<std::uint64_t> total_bytes;
  std::optional<DownloadedUpdate> update;
  std::optional<fs::path> installer;

  bool ok() const { return !error; }
  bool is_cancelled() const { return error && error->kind == vk::ErrorKind::cancelled; }

  static DownloadEnd succeeded(std::optional<std::uint64_t> total) { return {std::nullopt, total, {}, {}}; }
  static DownloadEnd cancelled() { return {vk::cancelled("download cancelled"), std::nullopt, {}, {}}; }
  static DownloadEnd failed(vk::Error e) { return {std::move(e), std::nullopt, {}, {}}; }
  static DownloadEnd failed(std::string text) { return failed(vk::error(std::move(text))); }
};

// `work`, unless the cancel notifier fires first: then nullopt, once `work` has wound up. The race
// runs on a strand so that the cancellations it sends never overlap the completions it handles.
template <class T>
vk::runtime::Task<std::optional<T>> until_cancelled(vk::runtime::Notifier::Waiter& waiter, vk::runtime::Task<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto race = [](vk::runtime::Notifier::Waiter& w, vk::runtime::Task<T> t) -> vk::runtime::Task<std::optional<T>> {
    auto r = co_await (w.wait() || std::move(t));
    if (r.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(r));
  };
  co_return co_await boost::asio::co_spawn(boost::asio::make_strand(vk::runtime::worker_executor()),
                                           race(waiter, std::move(work)), boost::asio::use_awaitable);
}

// ---- the plug-in's update --------------------------------------------------------------------------

vk::runtime::Task<DownloadEnd> download_native(std::shared_ptr<UpdaterState> state, const NativeCandidate& c) {
  std::uint64_t downloaded = 0;
  auto last_published = Clock::now() - state->env->timings.progress_interval;
  webshell::DownloadChunk on_chunk = [&](std::size_t len, std::optional<std::uint64_t> total) {
    downloaded += len;
    if (state->cancel_requested.load()) return;  // no progress lands after a cancel's status
    emit_presentation_sync(*state, last_published,
                           status_downloading(c.version, progress_percent(downloaded, total), downloaded, total, c.notes));
  };
  // Registered before the flag is read: a cancellation after the start is never lost.
  auto waiter = state->cancel_notify.prepare();
  if (state->cancel_requested.load()) co_return DownloadEnd::cancelled();
  auto result = co_await until_cancelled(waiter, c.update->download(on_chunk));
  if (!result || state->cancel_requested.load()) co_return DownloadEnd::cancelled();
  // A transfer the plug-in saw cancelled keeps its kind: the download ends as cancelled.
  if (!*result) co_return DownloadEnd::failed(result->failure());
  DownloadEnd end = DownloadEnd::succeeded((*result)->size());
  end.update = DownloadedUpdate{c.update, std::move(result->value())};
  co_return end;
}

// ---- the release feed's setup program --------------------------------------------------------------

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The version folder inside the private "vorkel-updates" folder of the temporary folder.
fs::path version_folder(const fs::path& temp_dir, const std::string& version) {
  return temp_dir / "vorkel-updates" / vk::text::utf8_path(safe_file_name(version));
}

vk::Result<fs::path> make_version_folder(const fs::path& temp_dir, const std::string& version) {
  VK_TRY(vk::text::make_private_folder(temp_dir / "vorkel-updates"));
  const fs::path dir = version_folder(temp_dir, version);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return vk::text::system_error(ec);
  return dir;
}

// A write refused for the file's size is a lack of space, and says which limit it met: the process's
// file-size limit (ulimit -f, with SIGXFSZ ignored as the program does) or the file system's largest
// file.
vk::Error write_error(int err, std::string_view context) {
  vk::Error e = vk::errno_error(err, context);
  if (err != EFBIG) return e;
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    e.message += " (no space left under the process's file-size limit of " + std::to_string(limit.rlim_cur) + " bytes)";
    return e;
  }
#endif
  e.message += " (no space left under the file system's largest file size)";
  return e;
}

// An open partial file; closing reports the flush's error.
class PartFile {
 public:
  ~PartFile() { close(); }
  bool open(const fs::path& p) {
    close();
#ifdef _WIN32
    file_ = ::_wfopen(p.c_str(), L"wbN");  // N: no child inherits it
#else
    file_ = std::fopen(p.c_str(), "wb");
#endif
    return file_ != nullptr;
  }
  bool write(std::string_view bytes) { return std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size(); }
  bool flush() { return std::fflush(file_) == 0; }
  void close() {
    if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));
  }

 private:
  std::FILE* file_ = nullptr;
};

// Renames `part` over `installer`. On Windows a setup program that still runs from `installer` (an
// earlier start of this version) cannot be replaced, but it can be moved aside; the copy aside is
// removed where it can be (not while it runs).
std::error_code put_in_place(const fs::path& part, const fs::path& installer) {
  std::error_code ec;
  fs::rename(part, installer, ec);
#ifdef _WIN32
  std::error_code present;
  if (!ec || !fs::exists(installer, present)) return ec;
  unsigned char id[6];
  vk::text::secure_random_bytes(id);
  fs::path aside = installer;
  aside += vk::text::utf8_path("." + vk::text::base64url(id) + ".old");
  std::error_code moved;
  fs::rename(installer, aside, moved);
  if (moved) return ec;
  fs::rename(part, installer, ec);
  remove_quietly(aside);
#endif
  return ec;
}

std::FILE* open_for_reading(const fs::path& p) {
#ifdef _WIN32
  return ::_wfopen(p.c_str(), L"rb");
#else
  return std::fopen(p.c_str(), "rb");
#endif
}

// What the verification of a file came to: verified, stopped by a cancellation, or a problem.
struct FileCheck {
  bool stopped = false;
  std::optional<vk::Error> problem;
};

// Blocking. Feeds the file to `verifier` one block at a time, never holding more than a block, and
// asks `stop` before each block: a cancellation ends the read within one block.
FileCheck verify_in_blocks(const fs::path& file, vk::minisign::StreamVerifier verifier, std::size_t block,
                           const std::function<bool(std::uint64_t verified)>& stop) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(open_for_reading(file), &std::fclose);
  if (!in) return {false, vk::errno_error(errno, "update signature check could not read the file")};
  std::vector<char> buffer(std::max<std::size_t>(block, 1));
  std::uint64_t verified = 0;
  for (;;) {
    if (stop(verified)) return {true, std::nullopt};
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (std::ferror(in.get())) return {false, vk::error("update signature check could not read the file: read failed")};
    verifier.update(std::string_view(buffer.data(), got));
    verified += got;
    if (got < buffer.size()) break;
  }
  auto verdict = verifier.finish();
  if (!verdict) return {false, vk::prefixed("update signature verification failed: ", verdict.failure())};
  return {};
}

// The texts never quote an address: a signature problem is not a network problem.
struct SignatureFetch {
  std::optional<vk::minisign::StreamVerifier> verifier;
  std::string problem;
  bool unreachable = false;  // nothing usable came back: another address may have it
};

// Fetches "<url>.sig" and makes a verifier of it for the configured key. `client` bounds the body
// to kMaxSignatureBody.
vk::runtime::Task<SignatureFetch> fetch_signature(const vk::http::Client& client, const std::string& url,
                                                  const vk::minisign::PublicKey& key) {
  auto answer = co_await vk::http::fetch(client, vk::http::Request{.url = url + ".sig"});
  const bool answered = answer.response.status >= 200 && answer.response.status <= 299;
  if (answered && answer.error && answer.error->too_large) {
    co_return SignatureFetch{.problem = "update signature is larger than " +
                                        std::to_string(webshell::updater::kMaxSignatureBody) + " bytes"};
  }
  // Names no asset: a name holding "busy" or "network" would change the failure's code.
  if (!answer.ok() || !answered) {
    co_return SignatureFetch{.problem = "update signature file could not be fetched", .unreachable = true};
  }
  auto signature = webshell::updater::parse_update_signature(answer.response.body);
  if (!signature) co_return SignatureFetch{.problem = signature.error()};
  auto verifier = vk::minisign::StreamVerifier::begin(key, *signature);
  if (!verifier) co_return SignatureFetch{.problem = "update signature verification failed: " + verifier.error()};
  co_return SignatureFetch{.verifier = std::move(*verifier)};
}

vk::runtime::Task<void> remove_part(const fs::path& part) {
  co_await vk::runtime::run_blocking([&] { remove_quietly(part); });
}

struct Clients {
  vk::http::Client body;
  vk::http::Client signature;
};

// The setup program's client names the running version; a signature is as small as a look-up's answer
// and bounded by the same time-out.
vk::Result<Clients> make_clients(const UpdaterEnv& env) {
  auto running = vk::semver::Version::parse(env.package_version);
  vk::http::Settings settings;
  settings.user_agent = user_agent(running ? *running : vk::semver::Version{});
  settings.total_timeout = env.timings.download_timeout;
  settings.ca_file = env.feed.ca_file;
  auto sig_settings = settings;
  settings.min_average = vk::http::Settings::MinAverage{env.min_average_rate, env.average_grace};
  sig_settings.max_body = webshell::updater::kMaxSignatureBody;
  sig_settings.total_timeout = env.feed.lookup_timeout;
  auto client = vk::http::Client::make(std::move(settings));
  if (!client) return vk::prefixed("HTTP client build failed: ", client.failure());
  auto sig_client = vk::http::Client::make(std::move(sig_settings));
  if (!sig_client) return vk::prefixed("HTTP client build failed: ", sig_client.failure());
  return Clients{std::move(*client), std::move(*sig_client)};
}

// A setup program is only ever started once its signature verifies with the configured key.
vk::Result<vk::minisign::PublicKey> signature_key(const UpdaterEnv& env) {
  if (!env.pubkey) return vk::error("update signature key is not configured");
  auto key = vk::minisign::parse_public_key_base64(*env.pubkey);
  if (!key) return vk::prefixed("update signature key is unusable: ", key.failure());
  return *key;
}

// What one address gave: the whole body in the partial file, a reason to try the next address, or
// the end of the download.
struct Attempt {
  std::optional<DownloadEnd> end;
  std::optional<std::string> retry;
};

// Fetches the body from `url` into `part`: never more than the feed names, and never past the bound,
// named size or not.
vk::runtime::Task<Attempt> fetch_body(UpdaterState& state, const FeedCandidate& c, const std::string& url,
                                      const vk::http::Client& client, const fs::path& part) {
  const auto& env = *state.env;
  auto waiter = state.cancel_notify.prepare();
  const bool cancelled_before = state.cancel_requested.load();
  co_await remove_part(part);
  if (cancelled_before) co_return Attempt{.end = DownloadEnd::cancelled()};

  PartFile file;
  std::optional<vk::Error> final_error;  // ends the whole transfer
  bool cancelled_in_chunk = false;
  const std::uint64_t most = c.size != 0 ? std::min(c.size, env.max_unsized_download) : env.max_unsized_download;
  std::optional<std::uint64_t> overrun;  // the byte count that went past `most`
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
  auto last_published = Clock::now() - env.timings.progress_interval;

  vk::http::Request request;
  request.url = url;
  request.on_head = [&](const vk::http::Response& head) {
    if (head.status < 200 || head.status > 299) return false;
    total = head.content_length;
    if (!total && c.size != 0) total = c.size;
    if (!file.open(part)) {
      final_error = vk::errno_error(errno, "Failed to create temp installer");
      return false;
    }
    last_published = Clock::now() - env.timings.progress_interval;
    return true;
  };
  request.on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t>) {
    if (state.cancel_requested.load()) {
      cancelled_in_chunk = true;
      return false;
    }
    if (chunk.size() > most - downloaded) {
      overrun = downloaded + chunk.size();
      return false;
    }
    if (!file.write(chunk)) {
      final_error = write_error(errno, "Failed writing update file");
      return false;
    }
    downloaded += chunk.size();
    emit_presentation_sync(state, last_published,
                           status_downloading(c.version, progress_percent(downloaded, total), downloaded, total, c.notes));
    return true;
  };

  auto answer = co_await until_cancelled(waiter, vk::http::fetch(client, std::move(request)));
  // A cancellation, or a failure of the file itself, ends the transfer and leaves no partial file behind.
  const auto end = [&](DownloadEnd e) -> vk::runtime::Task<Attempt> {
    file.close();
    co_await remove_part(part);
    co_return Attempt{.end = std::move(e)};
  };
  if (!answer || cancelled_in_chunk) co_return co_await end(DownloadEnd::cancelled());
  if (final_error) co_return co_await end(DownloadEnd::failed(*std::move(final_error)));
  const auto retry = [](std::string why) { return Attempt{.retry = std::move(why)}; };
  if (overrun) {
    co_return retry(c.size != 0 && c.size <= most ? "Downloaded size mismatch (" + std::to_string(*overrun) + " != " +
                                                        std::to_string(c.size) + ") from " + url
                                                  : "Download larger than " + std::to_string(most) + " bytes from " + url);
  }
  const auto& response = answer->response;
  if (response.status == 0 || (answer->error && answer->error->unanswered())) {
    co_return retry("Network error from " + url + ": " + (answer->error ? answer->error->message : "no answer"));
  }
  if (response.status < 200 || response.status > 299) {
    co_return retry("HTTP " + status_text(response.status) + " from " + url);
  }
  if (answer->error) co_return retry("Download stream interrupted from " + url + ": " + answer->error->message);
  if (!file.flush()) co_return co_await end(DownloadEnd::failed(write_error(errno, "Failed flushing update file")));
  file.close();
  if (c.size != 0 && downloaded != c.size) {
    co_return retry("Downloaded size mismatch (" + std::to_string(downloaded) + " != " + std::to_string(c.size) +
                    ") from " + url);
  }
  co_return Attempt{};
}

// The signature of the address that gave the body, else the next address's (the mirror's): whichever
// it is, it must verify with the configured key. Each fetch waits on a fresh registration made before
// the flag is read: a cancellation that came with the end of the body, or during a fetch, still
// counts. None when cancelled.
vk::runtime::Task<std::optional<SignatureFetch>> fetch_signature_for(UpdaterState& state, const FeedCandidate& c,
                                                                     const std::string& url,
                                                                     const vk::http::Client& client,
                                                                     const vk::minisign::PublicKey& key) {
  std::vector<std::string> signature_urls{url};
  for (const auto& other : c.urls) {
    if (other != url) signature_urls.push_back(other);
  }
  SignatureFetch signature{.problem = "update signature file could not be fetched", .unreachable = true};
  for (const auto& from : signature_urls) {
    auto signature_waiter = state.cancel_notify.prepare();
    if (state.cancel_requested.load()) co_return std::nullopt;
    auto fetched = co_await until_cancelled(signature_waiter, fetch_signature(client, from, key));
    if (!fetched || state.cancel_requested.load()) co_return std::nullopt;
    signature = std::move(*fetched);
    if (!signature.unreachable) break;
  }
  co_return signature;
}

// Checks the partial file against the signature and puts it in place as `installer`.
vk::runtime::Task<DownloadEnd> check_and_keep(std::shared_ptr<UpdaterState> state, const FeedCandidate& c,
                                              const fs::path& part, const fs::path& installer,
                                              vk::minisign::StreamVerifier verifier) {
  const auto& env = *state->env;
  // The blocking pool cannot stop a started call, so the read itself asks for the flag.
  const auto stop = [&state, &env](std::uint64_t verified) {
    if (verified != 0 && env.on_verified_block) env.on_verified_block(verified);
    return state->cancel_requested.load();
  };
  FileCheck checked = co_await vk::runtime::run_blocking(
      [&] { return verify_in_blocks(part, std::move(verifier), env.verify_block, stop); });
  if (checked.stopped || checked.problem) {
    co_await remove_part(part);
    co_return checked.stopped ? DownloadEnd::cancelled() : DownloadEnd::failed(*std::move(checked.problem));
  }
  auto renamed = co_await vk::runtime::run_blocking([&] { return put_in_place(part, installer); });
  if (renamed) {
    co_await remove_part(part);
    co_return DownloadEnd::failed(vk::text::system_error(renamed, "Failed finalizing installer file"));
  }
  DownloadEnd end = DownloadEnd::succeeded(c.size != 0 ? std::optional(c.size) : std::nullopt);
  end.installer = fs::absolute(installer);
  co_return end;
}

vk::runtime::Task<DownloadEnd> download_installer(std::shared_ptr<UpdaterState> state, const FeedCandidate& c) {
  const auto& env = *state->env;
  auto clients = make_clients(env);
  if (!clients) co_return DownloadEnd::failed(clients.failure());
  auto key = signature_key(env);
  if (!key) co_return DownloadEnd::failed(key.failure());

  auto dir = co_await vk::runtime::run_blocking([&] { return make_version_folder(env.temp_dir, c.version); });
  if (!dir) co_return DownloadEnd::failed(vk::prefixed("Failed to create update dir: ", dir.failure()));
  const std::string name = safe_file_name(c.asset_name);
  // The name is UTF-8; on Windows a path made from narrow text would read it as Latin-1.
  const fs::path installer = *dir / vk::text::utf8_path(name);
  const fs::path part = *dir / vk::text::utf8_path(name + ".part");
  std::string last_error = "No download URL succeeded";

  for (const auto& url : c.urls) {
    Attempt body = co_await fetch_body(*state, c, url, clients->body, part);
    if (body.end) co_return std::move(*body.end);
    if (body.retry) {
      last_error = std::move(*body.retry);
      continue;
    }
    auto signature = co_await fetch_signature_for(*state, c, url, clients->signature, *key);
    // Without a signature that verifies nothing is kept that could be started.
    if (!signature || !signature->verifier) {
      co_await remove_part(part);
      co_return signature ? DownloadEnd::failed(signature->problem) : DownloadEnd::cancelled();
    }
    co_return co_await check_and_keep(state, c, part, installer, std::move(*signature->verifier));
  }
  co_await remove_part(part);
  co_return DownloadEnd::failed(last_error);
}

void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

// Drops what a download made that nobody will use: a setup program and its folder, once empty.
vk::runtime::Task<void> discard(DownloadEnd& end) {
  end.update.reset();
  if (end.installer) {
    const fs::path installer = *std::exchange(end.installer, std::nullopt);
    co_await vk::runtime::run_blocking([&] { remove_quietly(installer); });
  }
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // What Windows refuses in a name, or would store under another one (it drops trailing dots and
  // blanks), is left out the same way on every system.
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool refused = c < 0x20 || c == 0x7F || std::string_view(":<>\"|?*").find(ch) != std::string_view::npos;
    out += refused ? '_' : ch;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "update-setup.exe";
  if (vk::text::is_windows_device_name(out)) out.insert(out.begin(), '_');
  return out;
}

void remove_setup_program(const fs::path& program) {
  remove_quietly(program);
  remove_if_empty(program.parent_path());
}

vk::runtime::Task<void> update_download(std::shared_ptr<UpdaterState> state) {
  auto permit = state->operation_guard.try_acquire();
  if (!permit) co_return;
  const auto& env = *state->env;
  if (env.on_download_step) co_await env.on_download_step("taking");
  // Taken in one step with the generation it belongs to, the cancel flag cleared: a channel change
  // moves the generation on and sets the flag in one step under the same lock, so it comes wholly
  // before (there is no candidate to take) or wholly after (this download is stopped).
  std::uint64_t generation = 0;
  std::optional<UpdateCandidate> candidate = co_await state->candidate.with([&](std::optional<UpdateCandidate>& slot) {
    if (slot) {
      generation = state->channel_generation.load();
      state->cancel_requested.store(false);
    }
    return std::exchange(slot, std::nullopt);
  });
  if (!candidate) {
    finish_operation(state, permit);
    co_return;
  }
  if (env.on_download_step) co_await env.on_download_step("taken");
  const UpdateStatus previous = status_available_from_candidate(*candidate);
  const std::string version = candidate_version(*candidate);
  const std::optional<std::string> notes = candidate_notes(*candidate);
  const bool native = std::holds_alternative<NativeCandidate>(*candidate);
  std::optional<std::uint64_t> total;
  if (const auto* feed = std::get_if<FeedCandidate>(&*candidate); feed && feed->size != 0) total = feed->size;
  (void)co_await emit_update_presentation_of(state, status_downloading(version, 0.0, 0, total, notes), generation);

  DownloadEnd end = native ? co_await download_native(state, std::get<NativeCandidate>(*candidate))
                           : co_await download_installer(state, std::get<FeedCandidate>(*candidate));
  if (env.on_download_step) co_await env.on_download_step("storing");

  // A cancellation or channel change is read once more before each step that would keep the update.
  const auto changed = [&] { return state->channel_generation.load() != generation; };
  const auto stopped = [&] { return state->cancel_requested.load() || changed(); };
  if (end.ok() && stopped()) {
    co_await discard(end);
    end = DownloadEnd::cancelled();
  }
  if (end.ok()) {
    if (env.sidecar_tasks) co_await env.sidecar_tasks("lock");
    // Stored only while the channel is the candidate's, compared under the slot's lock: a change
    // moves the generation on before it empties the slot, so what is stored here it finds, and
    // gives the tasks back and removes the program itself.
    if (end.update) end.update->generation = generation;
    const bool stored = native ? co_await state->downloaded_update.set_unless(std::exchange(end.update, std::nullopt), changed)
                               : co_await state->installer_path.set_unless(SetupProgram(*end.installer, generation), changed);
    if (!stored) {
      co_await discard(end);
      if (env.sidecar_tasks) co_await env.sidecar_tasks("unlock");
      end = DownloadEnd::cancelled();
    } else if (stopped()) {
      // The lock may take seconds; a cancellation meanwhile gives the tasks back. The guard keeps
      // every other writer off the slot; a change that came meanwhile owns what it holds.
      const auto take_back = [&](auto& slot) {
        if (changed()) return false;
        slot.reset();
        return true;
      };
      const bool taken = native ? co_await state->downloaded_update.with(take_back)
                                : co_await state->installer_path.with(take_back);
      if (taken) {
        co_await discard(end);
        if (env.sidecar_tasks) co_await env.sidecar_tasks("unlock");
      }
      end = DownloadEnd::cancelled();
    }
  }
  if (!end.ok()) {
    if (const auto* feed = std::get_if<FeedCandidate>(&*candidate)) {
      co_await vk::runtime::run_blocking([&] { remove_if_empty(version_folder(env.temp_dir, feed->version)); });
    }
  }

  // After a channel change the old channel's release is forgotten and nothing of it is shown; the
  // re-check follows.
  if (end.ok()) {
    (void)co_await emit_update_presentation_of(state, status_ready(version, notes, end.total_bytes), generation);
  } else if (end.is_cancelled()) {
    if (co_await state->candidate.set_unless(std::move(candidate), changed)) {
      (void)co_await emit_update_presentation_of(state, previous, generation);
    }
  } else {
    (void)co_await state->candidate.set_unless(std::move(candidate), changed);
    if (env.sidecar_tasks) co_await env.sidecar_tasks("unlock");
    (void)co_await emit_update_presentation_of(state, status_error(version, classify_download_error(end.error->message)),
                                               generation);
  }
  finish_operation(state, permit);
}

}  // namespace vorkel::updater
