// The WebView2 SDK with this toolchain, under wine (no WebView2 runtime installed): a handler of ours
// answers COM's questions, and the loader links, loads and says that no runtime is there.
// mingw-w64's MIDL_INTERFACE carries no uuid, so interfaces are named by the SDK's IID_ constants
// (no __uuidof, no IID_PPV_ARGS); WebView2EnvironmentOptions.h needs WRL, which mingw-w64 lacks.
#include <gtest/gtest.h>

#include <windows.h>

#include <WebView2.h>

namespace {

// The environment's completion handler, as the backend writes its handlers.
class EnvironmentCreated final : public ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    if (IsEqualIID(iid, IID_IUnknown) ||
        IsEqualIID(iid, IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)) {
      *out = static_cast<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Lives on the test's stack: counts only.
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) override {
    ++calls;
    last_result = result;
    got_environment = environment != nullptr;
    return S_OK;
  }

  ULONG refs() const { return refs_; }

  int calls = 0;
  HRESULT last_result = S_OK;
  bool got_environment = false;

 private:
  ULONG refs_ = 1;
};

TEST(WebView2Sdk, HandlerAnswersQueryInterface) {
  const struct {
    const char* name;
    const IID& iid;
    HRESULT expected;
  } cases[] = {
      {"IUnknown", IID_IUnknown, S_OK},
      {"its own interface", IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, S_OK},
      {"another handler", IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, E_NOINTERFACE},
      {"the environment", IID_ICoreWebView2Environment, E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentCreated handler;
    void* out = &handler;  // not null before: a refusal must clear it
    EXPECT_EQ(handler.QueryInterface(c.iid, &out), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(out, static_cast<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*>(&handler));
      EXPECT_EQ(handler.refs(), 2u);
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(handler.refs(), 1u);
    }
  }
  EnvironmentCreated handler;
  EXPECT_EQ(handler.QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

// What the program will meet on a machine without the runtime: the loader's error, no environment.
TEST(WebView2Sdk, LoaderReportsNoRuntime) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  const HRESULT not_found = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

  LPWSTR version = nullptr;
  EXPECT_EQ(GetAvailableCoreWebView2BrowserVersionString(nullptr, &version), not_found);
  EXPECT_EQ(version, nullptr);
  CoTaskMemFree(version);

  EnvironmentCreated handler;
  EXPECT_EQ(CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, &handler), not_found);
  // A failed start may still call the handler, but never with an environment.
  EXPECT_LE(handler.calls, 1);
  EXPECT_FALSE(handler.got_environment);
  if (handler.calls == 1) {
    EXPECT_TRUE(FAILED(handler.last_result));
  }
  EXPECT_EQ(handler.refs(), 1u);
  CoUninitialize();
}

}  // namespace
