// The updater on the real program: its environment made of the app's events, plug-in, folders and
// exit, the sidecar of the registered SidecarState and the close policy's exit_approved.
#pragma once

#include <updater/release_feed.hpp>
#include <updater/state.hpp>

#include <webshell/app.hpp>

#include <memory>

namespace vorkel::lib {

// The release feed the program's own checks read in place of the built-in one, registered by run()
// when it is given one.
struct GivenUpdateFeed {
  updater::FeedSettings feed;
};

// Reads the channel file (blocking); never fails.
std::shared_ptr<updater::UpdaterState> new_updater_state(const webshell::AppHandle& app);

}  // namespace vorkel::lib
