#include "updater_plugin.hpp"

#include "download_buffer.hpp"

#include <vk/http_task.hpp>
#include <vk/json.hpp>
#include <vk/minisign.hpp>
#include <vk/private_folder.hpp>
#include <vk/random.hpp>
#include <vk/text.hpp>
#include <vk/thread_annotations.hpp>
#include <vk/url.hpp>
#include <vk/zip.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>


namespace webshell::updater {

namespace fs = std::filesystem;

std::string default_target() {
#ifdef _WIN32
  return "windows-x86_64";
#else
  return "linux-x86_64";
#endif
}

namespace {

// The JSON reader's reason without the input it quotes (the last token read, a repeated key): a
// refusal that named an address from the manifest would be taken for a network failure.
std::string unquoted_json_reason(const std::string& reason) {
  if (reason.starts_with("duplicate key")) return "duplicate key";
  return reason.substr(0, reason.find("; last read: "));
}

}  // namespace

vk::Result<PluginConfig> parse_plugin_config(std::string_view json_text, std::string current_version) {
  auto v = vk::json::parse_strict(json_text);
  if (!v || !v->is_object()) return vk::error("updater settings are not a JSON object");
  PluginConfig c;
  c.current_version = std::move(current_version);
  if (auto k = v->find("pubkey"); k != v->end() && k->is_string()) c.pubkey = k->get<std::string>();
  if (auto e = v->find("endpoints"); e != v->end()) {
    if (!e->is_array()) return vk::error("updater endpoints are not a list");
    for (const auto& item : *e) {
      if (!item.is_string()) return vk::error("updater endpoints are not a list of texts");
      c.endpoints.push_back(item.get<std::string>());
    }
  }
  return c;
}

vk::Result<vk::minisign::Signature> parse_update_signature(std::string_view file_text) {
  auto signature = vk::minisign::parse_signature(file_text);
  if (!signature) return vk::prefixed("update signature verification failed: ", signature.failure());
  if (!signature->prehashed) {
    return vk::error(
        "update signature verification failed: the signature signs the data itself (\"Ed\"); only a signature "
        "of the data's hash (\"ED\") is accepted");
  }
  return signature;
}

vk::Result<ManifestEntry> parse_update_manifest(std::string_view json_text, std::string_view target) {
  auto v = vk::json::parse_strict(json_text);
  if (!v) return vk::error("update manifest is not JSON: " + unquoted_json_reason(v.error()));
  if (!v->is_object()) return vk::error("update manifest is not a JSON object");
  auto version = v->find("version");
  if (version == v->end() || !version->is_string()) return vk::error("update manifest has no version");
  std::string_view text = version->get_ref<const std::string&>();
  if (text.starts_with('v')) text.remove_prefix(1);
  auto parsed = vk::semver::Version::parse(text);
  if (!parsed) return vk::error("update manifest version is not a semantic version");
  ManifestEntry entry{.version = std::move(*parsed)};
  if (auto notes = v->find("notes"); notes != v->end() && !notes->is_null()) {
    if (!notes->is_string()) return vk::error("update manifest notes are not a text");
    entry.notes = notes->get<std::string>();
  }
  auto platforms = v->find("platforms");
  if (platforms == v->end() || !platforms->is_object()) return vk::error("update manifest has no platforms");
  auto platform = platforms->find(std::string(target));
  if (platform == platforms->end()) return vk::error("update manifest has no entry for " + std::string(target));
  if (!platform->is_object()) return vk::error("update manifest entry for " + std::string(target) + " is not an object");
  auto url = platform->find("url");
  auto signature = platform->find("signature");
  if (url == platform->end() || !url->is_string()) return vk::error("update manifest entry has no address");
  if (signature == platform->end() || !signature->is_string()) return vk::error("update manifest entry has no signature");
  entry.url = url->get<std::string>();
  // Downloads are https only: refused here, an update that could never download is not offered.
  if (auto parsed = vk::url::parse(entry.url); !parsed || parsed->scheme() != "https") {
    return vk::error("update manifest address must use https");
  }
  auto sig = vk::minisign::decode_base64(signature->get_ref<const std::string&>());
  if (!sig) return vk::error("update manifest signature is not Base64");
  entry.signature = std::move(*sig);
  return entry;
}

namespace {

vk::http::Settings transfer_settings(const PluginConfig& c, std::optional<std::chrono::milliseconds> timeout) {
  vk::http::Settings s;
  s.protocols = "https";
  s.total_timeout = timeout;
  s.ca_file = c.ca_file;
  s.user_agent = c.user_agent;
  return s;
}

std::string http_status_error(std::string_view what, long status) {
  return std::string(what) + " answered HTTP " + std::to_string(status);
}

std::string too_large(std::string_view what, std::uint64_t limit) {
  return std::string(what) + " is larger than " + std::to_string(limit) + " bytes";
}

std::string too_much_held(std::uint64_t limit) {
  return "update download refused: the pages' update downloads would hold more than " + std::to_string(limit) +
         " bytes together; try again once one has ended";
}

// Where a transfer runs: the run time's blocking pool, or the threads of the page's transfers.
vk::runtime::Task<vk::http::Outcome> fetch_on(const std::optional<vk::runtime::Executor>& where, vk::http::Client client,
                                              vk::http::Request request) {
  if (where) return vk::http::fetch(std::move(client), std::move(request), *where);
  return vk::http::fetch(std::move(client), std::move(request));
}

class NativeUpdate : public Update {
 public:
  NativeUpdate(ManifestEntry entry, vk::http::Client client, vk::minisign::PublicKey key, std::shared_ptr<Installer> installer,
               std::optional<vk::runtime::Executor> transfers, std::shared_ptr<ByteBudget> budget)
      : entry_(std::move(entry)),
        version_(entry_.version.to_string()),
        client_(std::move(client)),
        key_(key),
        installer_(std::move(installer)),
        transfers_(std::move(transfers)),
        budget_(std::move(budget)) {}

  const std::string& version() const override { return version_; }
  const std::optional<std::string>& notes() const override { return entry_.notes; }

  vk::runtime::Task<vk::Result<std::vector<std::uint8_t>>> download(DownloadChunk on_chunk) override {
    // Parsed before the transfer: a broken signature fails without a download.
    auto signature = parse_update_signature(entry_.signature);
    if (!signature) co_return signature.failure();
    // Checked as the bytes come, on the transfer's own thread: never on the run time's workers.
    auto verifier = vk::minisign::StreamVerifier::begin(key_, *signature);
    if (!verifier) co_return vk::prefixed("update signature verification failed: ", verifier.failure());
    // The whole update is held in memory: the client stops past max_download, and a body that runs
    // past its declared length stops here, before it is kept. A page's download is also charged to
    // what all the pages' downloads hold: its declared length at once, else its bytes as they come.
    DownloadBuffer body;
    ByteBudget::Charge charge(budget_);
    bool over_budget = false;
    std::optional<std::uint64_t> overrun;
    vk::http::Request request{.url = entry_.url};
    request.on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
      if (total && body.size() + chunk.size() > *total) {
        overrun = *total;
        return false;
      }
      if (!charge.grow_to(total ? *total : body.size() + chunk.size())) {
        over_budget = true;
        return false;
      }
      body.append(chunk, total);
      verifier->update(chunk);
      if (on_chunk) on_chunk(chunk.size(), total);
      return true;
    };
    auto answer = co_await fetch_on(transfers_, client_, std::move(request));
    if (answer.error && answer.response.status == 0) co_return answer.error->error();
    const long status = answer.response.status;
    if (status < 200 || status > 299) co_return vk::error(http_status_error("update download", status));
    if (overrun) co_return vk::error(too_large("update download", *overrun));
    if (over_budget) co_return vk::error(too_much_held(budget_->limit()));
    if (answer.error && answer.error->too_large) {
      co_return vk::error(too_large("update download", *client_.settings().max_body));
    }
    if (answer.error) co_return answer.error->error();
    auto verified = verifier->finish();
    if (!verified) co_return vk::prefixed("update signature verification failed: ", verified.failure());
    co_return body.take();
  }

  vk::runtime::Task<vk::Result<void>> install(std::vector<std::uint8_t> bytes) override {
    if (!installer_) co_return vk::error("no installer for this platform");
    co_return co_await installer_->install(std::move(bytes));
  }

 private:
  ManifestEntry entry_;
  std::string version_;
  vk::http::Client client_;
  vk::minisign::PublicKey key_;
  std::shared_ptr<Installer> installer_;
  std::optional<vk::runtime::Executor> transfers_;
  std::shared_ptr<ByteBudget> budget_;  // the pages' downloads; none for the program's own
};

// What sets a page's transfers apart from the program's: threads of their own, a stall time-out, a
// minimum rate and the bytes all pages' downloads may hold together.
struct PageTransfers {
  vk::runtime::Executor where;
  std::chrono::seconds stall_timeout;
  vk::http::Settings::MinRate min_rate;
  std::shared_ptr<ByteBudget> budget;
};

class NativeUpdater : public Updater {
 public:
  NativeUpdater(PluginConfig config, std::chrono::milliseconds timeout, vk::minisign::PublicKey key,
                vk::semver::Version current, std::shared_ptr<Installer> installer, std::optional<PageTransfers> page)
      : config_(std::move(config)),
        timeout_(timeout),
        key_(key),
        current_(std::move(current)),
        installer_(std::move(installer)),
        page_(std::move(page)) {}

  vk::runtime::Task<vk::Result<std::shared_ptr<Update>>> check() override {
    if (config_.endpoints.empty()) co_return vk::error("no update endpoint is configured");
    auto manifest_settings = transfer_settings(config_, timeout_);
    manifest_settings.max_body = kMaxManifestBody;
    auto manifest_client = vk::http::Client::make(std::move(manifest_settings));
    if (!manifest_client) co_return manifest_client.failure();
    std::optional<vk::runtime::Executor> where;
    std::shared_ptr<ByteBudget> budget;
    if (page_) {
      where = page_->where;
      budget = page_->budget;
    }
    auto answer = co_await fetch_on(where, *manifest_client, vk::http::Request{.url = config_.endpoints.front()});
    if (answer.error && answer.response.status == 0) co_return answer.error->error();
    const long status = answer.response.status;
    if (status == 204) co_return std::shared_ptr<Update>();
    if (status < 200 || status > 299) co_return vk::error(http_status_error("update endpoint", status));
    if (answer.error && answer.error->too_large) {
      co_return vk::error(too_large("update manifest", kMaxManifestBody));
    }
    if (answer.error) co_return answer.error->error();
    auto entry = parse_update_manifest(answer.response.body, config_.target);
    if (!entry) co_return entry.failure();
    if (!(entry->version > current_)) co_return std::shared_ptr<Update>();
    // Downloads of an update have no fixed total time-out but one that grows with their size: a large
    // update on a slow line may take long. A page's has no cancel to give, so one that stalls ends
    // by itself sooner.
    auto download_settings = transfer_settings(config_, std::nullopt);
    download_settings.max_body = config_.max_download;
    download_settings.min_average = vk::http::Settings::MinAverage{config_.min_average_rate, config_.average_grace};
    if (page_) {
      download_settings.stall_timeout = page_->stall_timeout;
      download_settings.min_rate = page_->min_rate;
    }
    auto download_client = vk::http::Client::make(std::move(download_settings));
    if (!download_client) co_return download_client.failure();
    co_return std::shared_ptr<Update>(
        std::make_shared<NativeUpdate>(std::move(*entry), std::move(*download_client), key_, installer_, where,
                                       std::move(budget)));
  }

 private:
  PluginConfig config_;
  std::chrono::milliseconds timeout_;
  vk::minisign::PublicKey key_;
  vk::semver::Version current_;
  std::shared_ptr<Installer> installer_;
  std::optional<PageTransfers> page_;
};

vk::Result<std::shared_ptr<Updater>> make_updater(const PluginConfig& config, const UpdaterOptions& options,
                                                  std::shared_ptr<Installer> installer, std::optional<PageTransfers> page) {
  PluginConfig c = config;
  if (!options.endpoints.empty()) c.endpoints = options.endpoints;
  for (const auto& e : c.endpoints) {
    if (!e.starts_with("https://")) return vk::error("update endpoint must use https");
  }
  auto key = vk::minisign::parse_public_key_base64(c.pubkey);
  if (!key) return vk::prefixed("invalid updater pubkey: ", key.failure());
  auto current = vk::semver::Version::parse(c.current_version);
  if (!current) return vk::error("the running version is not a semantic version");
  return std::shared_ptr<Updater>(std::make_shared<NativeUpdater>(std::move(c), options.timeout, *key,
                                                                  std::move(*current), std::move(installer), std::move(page)));
}

// The page's transfers share threads of their own, for the life of the process: an update handed to
// a page may outlive the plug-in that made it. There are two for each call a plug-in runs at once, so
// a page's transfers never wait for each other, not even behind ended ones still letting go of their
// thread; the program's own never wait for them.
vk::runtime::Executor page_transfer_executor() {
  static auto* pool = new boost::asio::thread_pool(2 * Plugin::kMaxPageCalls);
  return pool->get_executor();
}

// A page call's answer: whether it succeeded, and its JSON or error text.
using Reply = std::pair<bool, std::string>;

// A page's downloaded bytes, counted in what the pages' downloads hold until they go.
struct HeldBytes {
  std::vector<std::uint8_t> bytes;
  ByteBudget::Charge charge;
};

// An update handed to a page, and its bytes once downloaded.
struct UpdateResource : Resource {
  explicit UpdateResource(std::shared_ptr<Update> u) : update(std::move(u)) {}
  // The page let go of it, or has gone: its bytes go now, and a download still on its way keeps none.
  void closed(ResourceId) override {
    vk::MutexLock lock(mutex);
    gone = true;
    bytes.reset();
  }
  const std::shared_ptr<Update> update;
  vk::Mutex mutex;
  std::optional<HeldBytes> bytes TS_GUARDED_BY(mutex);
  bool gone TS_GUARDED_BY(mutex) = false;
};

}  // namespace

// The pages' running calls: each runs on a strand of its own so that close() and page_gone() can end
// it; each update downloads at most once at a time; each version's bytes are kept once.
struct PageJobs : std::enable_shared_from_this<PageJobs> {
  struct Job {
    Job(vk::runtime::Executor s, std::string p) : strand(std::move(s)), page(std::move(p)) {}
    vk::runtime::Executor strand;
    boost::asio::cancellation_signal signal;
    const std::string page;
    std::atomic<const char*> ending{kClosingText};  // the answer when it is ended
  };
  struct Claim {
    std::uint64_t id;
    std::string page;
  };
  struct Handed {
    std::string page;
    std::weak_ptr<ResourceTable> table;
    ResourceId rid;
  };

  vk::Mutex mu;
  bool closed TS_GUARDED_BY(mu) = false;
  std::uint64_t next TS_GUARDED_BY(mu) = 0;
  std::map<std::uint64_t, std::shared_ptr<Job>> running TS_GUARDED_BY(mu);
  std::map<std::string, Claim> downloading TS_GUARDED_BY(mu);  // by version
  std::vector<Handed> handed TS_GUARDED_BY(mu);
  std::shared_ptr<ByteBudget> budget;
  // By version: the resource holding its bytes.
  std::map<std::string, std::weak_ptr<UpdateResource>> kept TS_GUARDED_BY(mu);

  // Runs `task` for `page` and answers with what it returns, or with the job's ending text when it
  // was ended first. The call leaves the bound before its answer goes, so a page that calls again on
  // an answer finds its slot free.
  void start(const std::string& page, vk::runtime::Task<Reply> task, UpdaterPlugin::Answer answer) {
    auto job = std::make_shared<Job>(boost::asio::make_strand(vk::runtime::worker_executor()), page);
    std::uint64_t id = 0;
    const char* refused = nullptr;
    {
      vk::MutexLock lock(mu);
      if (closed) {
        refused = kClosingText;
      } else if (running.size() >= Plugin::kMaxPageCalls) {
        refused = kBusyText;
      } else {
        id = next++;
        running.emplace(id, job);
      }
    }
    if (refused != nullptr) return answer(false, refused);
    auto slot = job->signal.slot();
    boost::asio::co_spawn(
        job->strand, std::move(task),
        boost::asio::bind_cancellation_slot(slot, [self = shared_from_this(), id, job, answer](std::exception_ptr error, Reply reply) {
          {
            vk::MutexLock lock(self->mu);
            self->running.erase(id);
          }
          if (error) reply = {false, job->ending.load()};
          answer(reply.first, std::move(reply.second));
        }));
  }

  // Ends the running calls of `page` (every page's when none); with every page's, later calls are refused.
  void end(const std::optional<std::string>& page, const char* text) {
    std::vector<std::shared_ptr<Job>> jobs;
    {
      vk::MutexLock lock(mu);
      if (!page) closed = true;
      for (auto& [id, job] : running) {
        if (!page || job->page == *page) jobs.push_back(job);
      }
    }
    for (auto& job : jobs) {
      job->ending = text;
      boost::asio::post(job->strand, [job] { job->signal.emit(boost::asio::cancellation_type::terminal); });
    }
  }
  void close() { end(std::nullopt, kClosingText); }

  // Its downloads are released at once, for a new page that asks for the same update; the updates it
  // was handed are closed, which frees their bytes.
  void page_gone(const std::string& page) {
    std::vector<Handed> closing;
    {
      vk::MutexLock lock(mu);
      std::erase_if(downloading, [&](const auto& entry) { return entry.second.page == page; });
      std::erase_if(handed, [&](Handed& h) {
        if (h.page != page) return false;
        closing.push_back(std::move(h));
        return true;
      });
    }
    end(page, kPageGoneText);
    for (const auto& h : closing) {
      if (auto table = h.table.lock()) table->close(h.rid);
    }
  }

  void hand(const std::string& page, const std::shared_ptr<ResourceTable>& table, ResourceId rid) {
    vk::MutexLock lock(mu);
    // Ids the page closed itself are forgotten here as they go.
    std::erase_if(handed, [](const Handed& h) {
      auto t = h.table.lock();
      return !t || !t->get(h.rid);
    });
    handed.push_back({page, table, rid});
  }

  // Whether `rid` was handed to `page`: another page's update is as unknown to it as no update.
  bool handed_to(const std::string& page, ResourceId rid) {
    vk::MutexLock lock(mu);
    return std::any_of(handed.begin(), handed.end(), [&](const Handed& h) { return h.page == page && h.rid == rid; });
  }

  // A claim's id, or none when that version is on its way already.
  std::optional<std::uint64_t> claim(const std::string& version, const std::string& page) {
    vk::MutexLock lock(mu);
    const std::uint64_t id = next++;
    if (!downloading.emplace(version, Claim{id, page}).second) return std::nullopt;
    return id;
  }
  void release(const std::string& version, std::uint64_t id) {
    vk::MutexLock lock(mu);
    if (auto it = downloading.find(version); it != downloading.end() && it->second.id == id) downloading.erase(it);
  }

  // `entry` now holds `version`'s bytes; the resource that held them before, if another.
  std::shared_ptr<UpdateResource> keep(const std::string& version, const std::shared_ptr<UpdateResource>& entry) {
    vk::MutexLock lock(mu);
    auto earlier = std::exchange(kept[version], entry).lock();
    return earlier == entry ? nullptr : earlier;
  }

  static constexpr const char* kClosingText = "the update transfer was ended: the program is closing";
  static constexpr const char* kPageGoneText = "the update transfer was ended: its page has gone";
  static constexpr const char* kBusyText = "too many update calls are running; try again once one has ended";
};

Plugin::Plugin(PluginConfig config, std::shared_ptr<Installer> installer)
    : config_(std::move(config)), installer_(std::move(installer)), jobs_(std::make_shared<PageJobs>()) {
  jobs_->budget = std::make_shared<ByteBudget>(config_.page_downloads_held);
}

Plugin::~Plugin() { jobs_->close(); }

vk::Result<std::shared_ptr<Updater>> Plugin::build(const UpdaterOptions& options) {
  return make_updater(config_, options, installer_, std::nullopt);
}

void Plugin::page_gone(const std::string& page) { jobs_->page_gone(page); }

namespace {

vk::runtime::Task<Reply> serve_check(std::shared_ptr<Updater> updater, std::shared_ptr<ResourceTable> resources,
                                    std::shared_ptr<PageJobs> jobs, std::string page, std::string current) {
  auto found = co_await updater->check();
  if (!found) co_return Reply(false, found.error());
  if (!*found) co_return Reply(true, "null");
  vk::json::Ordered out = vk::json::Ordered::object();
  const ResourceId rid = resources->add(std::make_shared<UpdateResource>(*found));
  jobs->hand(page, resources, rid);
  out["rid"] = rid;
  out["currentVersion"] = current;
  out["version"] = (*found)->version();
  if ((*found)->notes()) out["body"] = *(*found)->notes();
  co_return Reply(true, vk::json::dump_compact(out));
}

vk::runtime::Task<Reply> serve_update(std::shared_ptr<ResourceTable> resources, std::shared_ptr<PageJobs> jobs,
                                     std::string page, ResourceId rid, bool download, bool install) {
  auto held = resources->get_as<UpdateResource>(rid, "an update", nullptr);
  if (!held || !jobs->handed_to(page, rid)) co_return Reply(false, "unknown update resource " + std::to_string(rid));
  const std::shared_ptr<UpdateResource> entry = std::move(held.value());
  std::optional<HeldBytes> bytes;
  if (install && !download) {
    vk::MutexLock lock(entry->mutex);
    bytes = std::exchange(entry->bytes, std::nullopt);
  }
  if (download) {
    // A second download of an update already on its way would hold the update twice over.
    const std::string version = entry->update->version();
    const auto id = jobs->claim(version, page);
    if (!id) co_return Reply(false, "update " + version + " is already being downloaded");
    struct Claim {
      PageJobs& jobs;
      std::string version;
      std::uint64_t id;
      ~Claim() { jobs.release(version, id); }
    } claim{*jobs, version, *id};
    auto got = co_await entry->update->download({});
    if (!got) co_return Reply(false, got.error());
    // Counted again at once, now that the transfer has given its charge back.
    bytes.emplace(HeldBytes{std::move(got.value()), ByteBudget::Charge(jobs->budget)});
    bytes->charge.force_to(bytes->bytes.size());
  }
  if (install) {
    if (!bytes) co_return Reply(false, "the update has not been downloaded");
    auto done = co_await entry->update->install(std::move(bytes->bytes));
    if (!done) co_return Reply(false, done.error());
    resources->close(rid);
  } else {
    {
      vk::MutexLock lock(entry->mutex);
      if (entry->gone) co_return Reply(false, "unknown update resource " + std::to_string(rid));
      entry->bytes = std::move(bytes);
    }
    // The newer download replaces an earlier one's bytes of the same update.
    if (auto earlier = jobs->keep(entry->update->version(), entry)) {
      vk::MutexLock lock(earlier->mutex);
      earlier->bytes.reset();
    }
  }
  co_return Reply(true, "null");
}

}  // namespace

namespace {

// The plug-in's page commands: a check, or what an update handed to the page goes through.
struct PageCommand {
  std::string_view name;
  bool check;
  bool download;
  bool install;
};
constexpr PageCommand kPageCommands[] = {
    {"check", true, false, false},
    {"download", false, true, false},
    {"download_and_install", false, true, true},
    {"install", false, false, true},
};

}  // namespace

void Plugin::serve(std::shared_ptr<ResourceTable> resources, const std::string& page, const std::string& command,
                   const std::string& args_json, Answer answer) {
  const auto* c = std::find_if(std::begin(kPageCommands), std::end(kPageCommands),
                               [&](const PageCommand& p) { return p.name == command; });
  if (c == std::end(kPageCommands)) return answer(false, "unsupported updater command: " + command);
  if (c->check) {
    const PageTransfers transfers{page_transfer_executor(), config_.page_stall_timeout,
                                  {config_.page_min_bytes, config_.page_rate_window}, jobs_->budget};
    auto updater = make_updater(config_, UpdaterOptions{.timeout = config_.page_check_timeout}, installer_, transfers);
    if (!updater) return answer(false, updater.error());
    return jobs_->start(page, serve_check(*updater, resources, jobs_, page, config_.current_version), answer);
  }
  auto args = vk::json::parse_lenient(args_json);
  const vk::json::Value* rid = args && args->is_object() && args->contains("rid") ? &(*args)["rid"] : nullptr;
  if (rid == nullptr || !rid->is_number_unsigned() || rid->get<std::uint64_t>() > UINT32_MAX) {
    return answer(false, "invalid args `rid` for command " + command + ": expected an update resource id");
  }
  jobs_->start(page,
               serve_update(std::move(resources), jobs_, page, static_cast<ResourceId>(rid->get<std::uint64_t>()),
                            c->download, c->install),
               answer);
}

// ---- installation ------------------------------------------------------------------------------

namespace {

bool is_zip(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 3 && bytes[3] == 4;
}

vk::Result<void> write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return vk::errno_error(errno);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return vk::errno_error(errno);
  return {};
}

}  // namespace

vk::Result<fs::path> unpack_update(const std::vector<std::uint8_t>& bytes, const fs::path& folder) {
  const fs::path program = folder / "update-setup.exe";
  if (!is_zip(bytes)) {
    VK_TRY(write_file(program, bytes));
    return program;
  }
  const fs::path archive_path = folder / "update.zip";
  VK_TRY(write_file(archive_path, bytes));
  auto archive = vk::zip::Archive::open(archive_path);
  if (!archive) return vk::prefixed("update archive unreadable: ", archive.failure());
  const vk::zip::Entry* setup = nullptr;
  for (const auto& e : archive->entries()) {
    if (!e.is_dir && !e.is_symlink && e.name.ends_with(".exe")) {
      if (setup != nullptr) return vk::error("update archive holds more than one setup program");
      setup = &e;
    }
  }
  if (setup == nullptr) return vk::error("update archive holds no setup program");
  std::ofstream out(program, std::ios::binary | std::ios::trunc);
  if (!out) return vk::errno_error(errno);
  auto read = archive->read(*setup, [&out](std::span<const char> chunk) -> vk::Result<void> {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) return vk::errno_error(errno);
    return {};
  });
  if (!read) return vk::prefixed("update archive unreadable: ", read.failure());
  out.flush();
  if (!out) return vk::errno_error(errno);
  std::error_code ec;
  fs::remove(archive_path, ec);
  return program;
}

namespace {

// Every installation writes into a folder of its own: a setup program that still runs from an
// earlier one cannot be written over (Windows refuses) and is left where it is; earlier folders that
// can go are removed.
vk::Result<fs::path> fresh_install_folder(const fs::path& root) {
  VK_TRY(vk::text::make_private_folder(root));
  std::vector<fs::path> earlier;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    earlier.push_back(it->path());
  }
  for (const auto& p : earlier) fs::remove_all(p, ec);
  unsigned char id[9];
  vk::text::secure_random_bytes(id);
  const fs::path folder = root / vk::text::base64url(id);
  VK_TRY(vk::text::make_private_folder(folder));
  return folder;
}

class ProcessInstaller : public Installer {
 public:
  ProcessInstaller(fs::path temp_dir, std::function<void(int)> exit) : temp_(std::move(temp_dir)), exit_(std::move(exit)) {}

  vk::runtime::Task<vk::Result<void>> install(std::vector<std::uint8_t> bytes) override {
    auto program = co_await vk::runtime::run_blocking([&]() -> vk::Result<fs::path> {
      VK_TRY_ASSIGN(fs::path folder, fresh_install_folder(temp_ / "vorkel-update-install"));
      return unpack_update(bytes, folder);
    });
    VK_CO_TRY_ASSIGN(auto path, std::move(program));
    VK_CO_TRY(start_program(path));
    exit_(0);
    // The program is ending; returning would let the caller restart it beside its installer.
    vk::runtime::Notifier never;
    auto waiter = never.prepare();
    co_await waiter.wait();
    co_return vk::Result<void>();
  }

 private:
  fs::path temp_;
  std::function<void(int)> exit_;
};

}  // namespace

std::shared_ptr<Installer> process_installer(fs::path temp_dir, std::function<void(int)> exit) {
  return std::make_shared<ProcessInstaller>(std::move(temp_dir), std::move(exit));
}

}  // namespace webshell::updater
