// The WebView2 SDK's completion and event handlers made from lambdas, on the shell's COM toolkit.
#pragma once

#include <windows.h>

#include <WebView2.h>
#include <webshell/com.hpp>

#include <functional>
#include <string>
#include <utility>

namespace webshell::webview2 {

using windows::Com;
using windows::make;
using windows::Object;
using windows::take_string;

template <class I, class Method = decltype(&I::Invoke)>
class Callback;

// A handler interface (one Invoke) answered by a function.
template <class I, class C, class... A>
class Callback<I, HRESULT (STDMETHODCALLTYPE C::*)(A...)> final : public Object<I> {
 public:
  using Fn = std::function<HRESULT(A...)>;
  Callback(const IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return this->answer(iid, out, iid_, static_cast<I*>(this));
  }
  // Nothing may be thrown back into the SDK.
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
    try {
      return fn_ ? fn_(args...) : S_OK;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

 private:
  const IID& iid_;
  Fn fn_;
};

template <class I, class F>
Com<I> callback(const IID& iid, F&& fn) {
  return make<Callback<I>>(iid, std::forward<F>(fn));
}

// `text` copied with CoTaskMemAlloc for a caller that frees it; null when out of memory.
LPWSTR co_string(const std::wstring& text);

}  // namespace webshell::webview2
