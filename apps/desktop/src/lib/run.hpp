// Program start-up: from the entry point to the shell's run loop.
#pragma once

#include "program_commands.hpp"
#include "wiring.hpp"

#include <desktop/assets.hpp>
#include <updater/release_feed.hpp>

#include <vk/result.hpp>
#include <webshell/app.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorkel::lib {

// Where updates come from and the key their packages are signed with.
struct UpdateFeed {
  std::string pubkey;                  // Base64 of the minisign public-key file
  std::vector<std::string> endpoints;  // the manifests the page's own checks read, https
  // The program's own checks: the release site's and the mirror's manifests and the release feed. Its
  // authority (ca_file) serves the page's checks too.
  updater::FeedSettings releases;
};

struct RunOptions {
  std::shared_ptr<webshell::Backend> backend;
  const config::AssetTable* assets = nullptr;  // null: the embedded front-end
  // The context construction run on the context thread; null: create_context_on_thread.
  std::function<vk::Result<webshell::Context>(const config::AssetTable&)> create_context;
  // The modules' contributions; null: assemble_modules.
  std::function<Assembly()> assemble;
  // The commands the dispatcher serves; outlives the run.
  std::span<const Command> commands = program_commands();
  // None: the feed and key built into the program. Only a program that embeds run() sets one (a test's
  // own feed): nothing from outside the program can point its updates elsewhere.
  std::optional<UpdateFeed> update_feed = std::nullopt;
};

// Starts the program and runs the loop on the calling thread (which becomes the main thread); answers
// the exit code. The failures of start-up end the process with status 101 after one line on stderr.
int run(RunOptions options);

}  // namespace vorkel::lib
