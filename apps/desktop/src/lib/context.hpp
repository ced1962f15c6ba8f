// The application context: the configuration as the shell takes it.
#pragma once

#include <desktop/assets.hpp>

#include <vk/result.hpp>
#include <webshell/app.hpp>

namespace vorkel::lib {

// Builds the context from the configuration, the access authority and `assets`, which must outlive
// the context. Runs on the context thread only; reads no file.
vk::Result<webshell::Context> create_context_on_thread(const config::AssetTable& assets);

}  // namespace vorkel::lib
