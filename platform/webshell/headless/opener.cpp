// The in-memory opener: records what it was asked to open.
#include "app_impl.hpp"

namespace webshell::headless {

namespace {

// Each request is recorded first and then answered with the script's opener_error when one is set,
// so open_url and reveal_item_in_dir fail or succeed together.
class HOpener : public Opener {
 public:
  explicit HOpener(HeadlessApp::Impl& impl) : impl_(impl) {}
  vk::Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
    // The target field carries the with argument, or stays empty when none is given.
    impl_.record("opener.open_url", with.value_or(""), url);
    return scripted();
  }
  vk::Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
    impl_.record("opener.reveal_item_in_dir", {}, vk::text::path_utf8(path));
    return scripted();
  }

 private:
  // The error is read under mu on every call, so an edit_script change applies to the next
  // request.
  vk::Result<void> scripted() {
    vk::MutexLock lock(impl_.mu);
    if (impl_.script.opener_error) return vk::error(*impl_.script.opener_error);
    return {};
  }
  HeadlessApp::Impl& impl_;
};

}  // namespace

std::unique_ptr<Opener> new_opener(HeadlessApp::Impl& impl) { return std::make_unique<HOpener>(impl); }

}  // namespace webshell::headless
