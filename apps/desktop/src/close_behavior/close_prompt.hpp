// What a close request on `main` does: hide to the tray, quit, or ask (in the front-end once it has
// booted, else with a native dialog), plus the one-time notice that closing keeps the program in the
// tray. `prompt_open` lets one prompt show at a time; the front-end answers with close_prompt_respond.
//
// Tasks on the run time; native dialogs block a thread of the blocking pool.
#pragma once

#include "close_behavior.hpp"

#include <vk/reply.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <webshell/app.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorkel::close_behavior {

enum class ClosePromptDecision : std::uint8_t { Minimize, Quit, Cancel };
std::string_view decision_name(ClosePromptDecision decision);  // "minimize", "quit", "cancel"

// The behaviour a remembered decision sets: minimize to tray, quit; none for cancel.
std::optional<CloseBehavior> remembered_behavior(ClosePromptDecision decision);

inline constexpr std::string_view kModeAsk = "ask";
inline constexpr std::string_view kModeFirstNotice = "first_notice";
inline constexpr std::string_view kClosePromptEvent = "zyr://close-prompt";

// Starts the close policy in a task of its own and returns at once. The window-event hook calls it
// after preventing the close.
void handle_close_request(webshell::AppHandle app);
// The policy itself.
vk::runtime::Task<void> close_request(webshell::AppHandle app);
vk::runtime::Task<void> show_close_prompt(webshell::AppHandle app, std::string mode);

// Command body: clears the open prompt, stores what changed (a failed save fails the call before
// anything is done), emits the new snapshot when it changed, then carries the decision out (quit in
// a task of its own). Answers null.
vk::runtime::Task<vk::Result<vk::json::Reply>> close_prompt_respond(webshell::AppHandle app,
                                                                    ClosePromptDecision decision, bool remember,
                                                                    bool mark_confirmed);

// A new page committed in `main` drops a front-end prompt that was waiting for an answer, so a reload
// cannot leave the close button dead; an open native dialog stays. Main thread; the app may be any.
void main_page_committed(const webshell::AppHandle& app);

}  // namespace vorkel::close_behavior
