// The WebView2 SDK with this toolchain, under wine (no WebView2 runtime installed): the backend's
// handlers (com.hpp) answer COM's questions, and the program's runtime check says that no runtime is
// there. mingw-w64's MIDL_INTERFACE carries no uuid, so interfaces are named by the SDK's IID_
// constants (no __uuidof, no IID_PPV_ARGS).
#include "../com.hpp"

#include <webshell/webview2.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <WebView2.h>

#include <memory>
#include <stdexcept>

namespace webshell::webview2 {
namespace {

using EnvironmentDone = ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

TEST(WebView2Sdk, HandlersAnswerQueryInterfaceAsTheirOwnInterfaceOnly) {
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
    auto handler = callback<EnvironmentDone>(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                             [](HRESULT, ICoreWebView2Environment*) { return S_OK; });
    void* out = handler.get();  // not null before: a refusal must clear it
    EXPECT_EQ(handler->QueryInterface(c.iid, &out), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(out, static_cast<EnvironmentDone*>(handler.get()));
      // The answer holds a reference of its own: one more, then back to ours alone.
      EXPECT_EQ(handler->AddRef(), 3u);
      handler->Release();
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  auto handler = callback<EnvironmentDone>(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                           [](HRESULT, ICoreWebView2Environment*) { return S_OK; });
  EXPECT_EQ(handler->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(WebView2Sdk, HandlersCallTheirFunctionThrowNothingAndFreeItWithTheLastReference) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  HRESULT seen = S_OK;
  auto handler = callback<EnvironmentDone>(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                           [held = std::move(alive), &seen](HRESULT result, ICoreWebView2Environment*) {
                                             seen = result;
                                             if (result == E_FAIL) throw std::runtime_error("from the handler");
                                             return S_FALSE;
                                           });
  EXPECT_EQ(handler->Invoke(E_ABORT, nullptr), S_FALSE);
  EXPECT_EQ(seen, E_ABORT);
  // Nothing may be thrown back into the SDK.
  EXPECT_EQ(handler->Invoke(E_FAIL, nullptr), E_UNEXPECTED);
  EXPECT_FALSE(watch.expired());
  handler = nullptr;
  EXPECT_TRUE(watch.expired()) << "the last Release kept the handler and what its function holds";
}

// What the program meets on a machine without the runtime: the check's own words, through the loader.
TEST(WebView2Sdk, TheRuntimeCheckSaysNoneIsInstalledAndWhatToDo) {
  const auto version = runtime_version();
  ASSERT_FALSE(version.ok()) << "a runtime answered: " << version.value();
  EXPECT_EQ(version.error(),
            "the WebView2 Runtime is not installed; install the WebView2 Runtime and start the program again");
}

}  // namespace
}  // namespace webshell::webview2
