// A fake program around UpdaterState: events, sidecar requests and exits are recorded in order; the
// release feed is a local HTTPS server; the signing key is made per run.
#pragma once

#include <updater/flow.hpp>

#include "minisign_signer.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>
#include <vk/testing/steps.hpp>
#include <vk/thread_annotations.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vorkel::updater::testing {

using namespace std::chrono_literals;
using vk::http::testing::Reply;

// One line per thing the program saw: "event <name> <payload>", "sidecar lock", "shutdown",
// "start <path>", "approve", "exit 0", "restart".
class Journal {
 public:
  void add(std::string line) {
    vk::MutexLock lock(mu_);
    lines_.push_back(std::move(line));
    times_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
  }
  // When each line was added.
  std::vector<std::chrono::steady_clock::time_point> times() const {
    vk::MutexLock lock(mu_);
    return times_;
  }
  std::vector<std::string> lines() const {
    vk::MutexLock lock(mu_);
    return lines_;
  }
  // The payloads of "zyr://updates-presentation", in order.
  std::vector<std::string> phases() const;
  // Waits until a line starting with `prefix` is there (the n-th one); false after 20 s.
  bool wait_for(const std::string& prefix, std::size_t n = 1) const;
  void clear() {
    vk::MutexLock lock(mu_);
    lines_.clear();
    times_.clear();
  }

 private:
  mutable vk::Mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_ TS_GUARDED_BY(mu_);
  std::vector<std::chrono::steady_clock::time_point> times_ TS_GUARDED_BY(mu_);
};

// A scripted updater plug-in: answers per manifest address, records downloads and installs.
struct FakeUpdate : webshell::Update {
  std::string v;
  std::optional<std::string> n;
  std::vector<std::uint8_t> bytes;
  std::optional<vk::Error> download_error;
  std::optional<std::string> install_error;
  std::size_t chunk = 64;
  std::chrono::milliseconds chunk_pause{0};
  Journal* journal = nullptr;

  const std::string& version() const override { return v; }
  const std::optional<std::string>& notes() const override { return n; }
  vk::runtime::Task<vk::Result<std::vector<std::uint8_t>>> download(webshell::DownloadChunk on_chunk) override;
  vk::runtime::Task<vk::Result<void>> install(std::vector<std::uint8_t> b) override;
};

struct FakePlugin {
  // Per endpoint: an update, null for none, or an error text.
  vk::Mutex mu;
  std::map<std::string, vk::Result<std::shared_ptr<webshell::Update>>> answers TS_GUARDED_BY(mu);
  std::vector<std::string> asked TS_GUARDED_BY(mu);
};

class UpdaterFlow : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A state on `env` (made by make_env and then adjusted by the test).
  std::shared_ptr<UpdaterEnv> make_env();
  std::shared_ptr<UpdaterState> make_state(std::shared_ptr<UpdaterEnv> env, std::string channel = "stable");

  // A latest release with one setup program and its signature on both addresses.
  void publish(const std::string& tag, const std::string& asset, const std::string& body, bool sign = true);
  std::string asset_path(const std::string& asset) const { return "/assets/" + asset; }

  void run(vk::runtime::Task<void> task) { vk::runtime::block_on(std::move(task)); }

  vk::http::testing::TestCa ca;
  vk::http::testing::TestServer server{&ca};
  vk::minisign::testing::Signer signer;
  vk::testing::ScratchDir scratch;
  std::filesystem::path temp;  // the scratch folder
  Journal journal;
  FakePlugin plugin;
};

}  // namespace vorkel::updater::testing
