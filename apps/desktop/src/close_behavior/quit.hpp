// Leaving the program: quit_app ends the process, restart_app relaunches it. Both ask the sidecar
// whether tasks run or are scheduled, confirm with the user when leaving would interrupt them, shut
// the sidecar down and only then exit or restart. `quit_in_progress` lets one sequence ask at a time;
// once `exit_approved` is set nothing asks again.
//
// Tasks on the run time; the confirmation dialog blocks a thread of the blocking pool.
#pragma once

#include <sidecar/protocol.hpp>

#include <vk/runtime.hpp>
#include <webshell/app.hpp>

#include <functional>

namespace vorkel::close_behavior {

// What leaving needs of the sidecar. Registered only by tests (a fake); without it the sidecar
// host's own inspection (3 s, a time-out counting as active tasks) and shutdown are used.
struct SidecarExit {
  std::function<vk::runtime::Task<sidecar::QuitInspection>()> inspect;
  std::function<vk::runtime::Task<void>()> shutdown;
};
SidecarExit sidecar_exit(const webshell::AppHandle& app);

vk::runtime::Task<void> quit_app(webshell::AppHandle app);
// Returns only when it does not restart; once the restart is asked for it never resumes.
vk::runtime::Task<void> restart_app(webshell::AppHandle app);
// The quit path for a request nobody can be asked about (a termination signal): approves the exit,
// shuts the sidecar down and exits with code 0, whatever quit or restart is under way.
vk::runtime::Task<void> quit_app_unprompted(webshell::AppHandle app);

}  // namespace vorkel::close_behavior
