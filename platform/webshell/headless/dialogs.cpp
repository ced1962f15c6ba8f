// The in-memory dialogs: answers from the script, in order.
#include "app_impl.hpp"

namespace webshell::headless {

namespace {

// Each dialog is answered from a Script queue held by the shared Impl: the front answer is taken
// and dropped, so a test lists answers in the order its dialogs open. An empty queue, or an app
// that is exiting, answers as cancelled.
class HDialogs : public Dialogs {
 public:
  explicit HDialogs(HeadlessApp::Impl& impl) : impl_(impl) {}
  bool message(const MessageDialog& d) override {
    // The detail joins title, message, level, ok label and cancel label with "|". For example, a
    // warning titled "Quit" with message "Unsaved" reads "Quit|Unsaved|warning|Yes|No".
    impl_.record("dialog.message", {},
                 d.title + "|" + d.message + "|" + (d.level == MessageDialog::Level::Warning ? "warning" : "info") +
                     "|" + d.ok_label + "|" + d.cancel_label);
    if (impl_.exiting()) return false;
    // The hook is copied while mu is held and called after the lock is released, so the hook may
    // take mu itself, for example through edit_script.
    std::function<void(const std::string&)> opened;
    {
      vk::MutexLock lock(impl_.mu);
      opened = impl_.script.on_message;
    }
    if (opened) opened(d.message);  // may hold the dialog open, as a user does
    vk::MutexLock lock(impl_.mu);
    // Answers are read only after the hook has run, so a hook may push the answer for this very
    // dialog.
    if (impl_.script.message_answers.empty()) return false;
    bool a = impl_.script.message_answers.front();
    impl_.script.message_answers.pop_front();
    return a;
  }
  std::optional<std::filesystem::path> save_file(const SaveDialog& d) override {
    impl_.record("dialog.save_file", {}, d.default_name);
    return pop(&Script::save_answers);
  }
  std::optional<std::filesystem::path> pick_folder() override {
    impl_.record("dialog.pick_folder");
    return pop(&Script::folder_answers);
  }
  std::optional<std::vector<std::filesystem::path>> open_files(bool multiple) override {
    impl_.record("dialog.open_files", {}, multiple ? "multiple" : "one");
    if (impl_.exiting()) return std::nullopt;
    vk::MutexLock lock(impl_.mu);
    auto& q = impl_.script.open_answers;
    if (q.empty()) return std::nullopt;
    auto a = q.front();
    q.pop_front();
    return a;
  }

 private:
  // Takes a pointer to a Script member, so save_file and pick_folder share one pop. A queued
  // nullopt reads as a cancelled dialog, the same as an empty queue.
  std::optional<std::filesystem::path> pop(std::deque<std::optional<std::filesystem::path>> Script::*answers) {
    if (impl_.exiting()) return std::nullopt;
    vk::MutexLock lock(impl_.mu);
    auto& q = impl_.script.*answers;
    if (q.empty()) return std::nullopt;
    auto a = q.front();
    q.pop_front();
    return a;
  }
  HeadlessApp::Impl& impl_;
};

}  // namespace

std::unique_ptr<Dialogs> new_dialogs(HeadlessApp::Impl& impl) { return std::make_unique<HDialogs>(impl); }

}  // namespace webshell::headless
