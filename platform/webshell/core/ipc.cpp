#include <webshell/ipc.hpp>

#include <atomic>

namespace webshell {

struct Responder::State {
  Reply reply;
  std::atomic<bool> answered{false};
};

Responder::Responder(Reply reply) : state_(std::make_shared<State>()) { state_->reply = std::move(reply); }

void Responder::resolve(std::string json) const {
  if (state_ && !state_->answered.exchange(true) && state_->reply) state_->reply(true, std::move(json));
}

void Responder::reject(std::string error) const {
  if (state_ && !state_->answered.exchange(true) && state_->reply) state_->reply(false, std::move(error));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

bool is_foreign_webview(const std::string& webview_label) {
  return webview_label.starts_with("guest-") || webview_label == "platform-account";
}

}  // namespace webshell
