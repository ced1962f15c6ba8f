// Shared by the check and the download: how an operation gives the guard back.
#pragma once

#include "state.hpp"

#include <memory>
#include <optional>

namespace vorkel::updater {

// Releases the permit, then starts the re-check a channel change left pending meanwhile.
void finish_operation(const std::shared_ptr<UpdaterState>& state, std::optional<vk::runtime::OnePermit::Permit>& permit);

}  // namespace vorkel::updater
