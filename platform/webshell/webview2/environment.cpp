#include "view.hpp"

#include <cstdint>
#include <cwchar>

namespace webshell::webview2 {

std::wstring profile_name(const std::filesystem::path& data_directory) {
  // FNV-1a over the folder's UTF-16 name: profile names allow only a few characters and 64 of them.
  std::uint64_t h = 14695981039346656037ULL;
  for (wchar_t c : data_directory.lexically_normal().wstring()) {
    h ^= static_cast<std::uint64_t>(c);
    h *= 1099511628211ULL;
  }
  wchar_t text[32];
  std::swprintf(text, 32, L"partition-%016llx", static_cast<unsigned long long>(h));
  return text;
}

namespace {

class SchemeRegistration final : public Object<ICoreWebView2CustomSchemeRegistration> {
 public:
  SchemeRegistration(std::wstring name, std::vector<std::wstring> origins)
      : name_(std::move(name)), origins_(std::move(origins)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return answer(iid, out, IID_ICoreWebView2CustomSchemeRegistration,
                  static_cast<ICoreWebView2CustomSchemeRegistration*>(this));
  }
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = co_string(name_);
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
    if (secure == nullptr) return E_POINTER;
    *secure = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (count == nullptr || origins == nullptr) return E_POINTER;
    *count = 0;
    *origins = static_cast<LPWSTR*>(::CoTaskMemAlloc(sizeof(LPWSTR) * (origins_.size() + 1)));
    if (*origins == nullptr) return E_OUTOFMEMORY;
    for (const auto& o : origins_) (*origins)[(*count)++] = co_string(o);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* has) override {
    if (has == nullptr) return E_POINTER;
    *has = TRUE;  // "<scheme>://localhost/..."
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

 private:
  std::wstring name_;
  std::vector<std::wstring> origins_;
};

// The options the loader reads; WebView2EnvironmentOptions.h, which would give them, needs WRL.
class EnvironmentOptions final : public Object<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  explicit EnvironmentOptions(std::vector<Com<ICoreWebView2CustomSchemeRegistration>> schemes)
      : schemes_(std::move(schemes)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out != nullptr && IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions4)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
      AddRef();
      return S_OK;
    }
    return answer(iid, out, IID_ICoreWebView2EnvironmentOptions, static_cast<ICoreWebView2EnvironmentOptions*>(this));
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return empty(value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return empty(value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  // The runtime version this SDK was made for, as the SDK's own options answer.
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    if (value == nullptr) return E_POINTER;
    *value = co_string(VK_WEBVIEW2_TARGET_VERSION);
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    if (count == nullptr || out == nullptr) return E_POINTER;
    *count = 0;
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        ::CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*) * (schemes_.size() + 1)));
    if (*out == nullptr) return E_OUTOFMEMORY;
    for (const auto& s : schemes_) {
      s->AddRef();
      (*out)[(*count)++] = s.get();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  // Unset, as the SDK's own options leave them.
  static HRESULT empty(LPWSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    return S_OK;
  }
  std::vector<Com<ICoreWebView2CustomSchemeRegistration>> schemes_;
};

}  // namespace

Com<ICoreWebView2EnvironmentOptions> environment_options(const std::vector<std::string>& schemes) {
  std::vector<std::wstring> origins;
  for (const auto& s : schemes) origins.push_back(wide(s + "://localhost"));
  std::vector<Com<ICoreWebView2CustomSchemeRegistration>> registrations;
  for (const auto& s : schemes)
    registrations.push_back(make<SchemeRegistration>(wide(s), origins));
  return make<EnvironmentOptions>(std::move(registrations));
}

}  // namespace webshell::webview2
