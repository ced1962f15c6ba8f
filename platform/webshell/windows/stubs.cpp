// Placeholders of the plug-in parts still to come; each fails with a clear text.
#include "single_instance.hpp"
#include "win_app.hpp"

namespace webshell::windows {
namespace {

// Each dialog answers at once as a cancelled one would: false for a message box and no path for
// the save, folder and open pickers. Callers therefore always take their cancel branch, and no
// window is shown.
class NoDialogs final : public Dialogs {
 public:
  bool message(const MessageDialog&) override { return false; }
  std::optional<std::filesystem::path> save_file(const SaveDialog&) override { return std::nullopt; }
  std::optional<std::filesystem::path> pick_folder() override { return std::nullopt; }
  std::optional<std::vector<std::filesystem::path>> open_files(bool) override { return std::nullopt; }
};

// Both calls fail with the same error text and launch nothing, so a caller always gets a failed
// Result.
class NoOpener final : public Opener {
 public:
  vk::Result<void> open_url(const std::string&, const std::optional<std::string>&) override {
    return vk::error("the opener is not available on Windows yet");
  }
  vk::Result<void> reveal_item_in_dir(const std::filesystem::path&) override {
    return vk::error("the opener is not available on Windows yet");
  }
};

}  // namespace

// Neither factory uses its WinApp argument, and each call hands the caller a new object it owns.
std::unique_ptr<Dialogs> make_dialogs(WinApp&) { return std::make_unique<NoDialogs>(); }
std::unique_ptr<Opener> make_opener(WinApp&) { return std::make_unique<NoOpener>(); }

// acquire fails without writing `out`, so the caller gets neither Primary nor Secondary and its
// pointer stays as it was.
vk::Result<SingleInstance::Role> SingleInstance::acquire(const std::string&, const Handover&, Callback,
                                                         std::unique_ptr<SingleInstance>&) {
  return vk::error("single instance is not available on Windows yet");
}

}  // namespace webshell::windows
