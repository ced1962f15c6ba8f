// COM by hand for the WebView2 SDK under mingw-w64, which has no WRL: an owning pointer, reference
// counting for our own objects, and completion and event handlers made from lambdas. mingw-w64's
// MIDL_INTERFACE carries no uuid, so interfaces are named by the SDK's IID_ constants.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace webshell::webview2 {

// Holds one reference.
template <class T>
class Com {
 public:
  Com() = default;
  Com(std::nullptr_t) {}
  // Takes a reference of its own.
  explicit Com(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  Com(const Com& o) : Com(o.p_) {}
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  // Takes over the reference the caller holds.
  static Com adopt(T* p) {
    Com c;
    c.p_ = p;
    return c;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter; drops what was held.
  T** put() {
    *this = nullptr;
    return &p_;
  }
  // The same object as another interface; empty when it has none.
  template <class U>
  Com<U> as(const IID& iid) const {
    Com<U> out;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// Reference counting for an object of ours implementing `I...`; it answers QueryInterface itself.
template <class... I>
class Object : public I... {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~Object() = default;
  // Answers `iid` as `self` when it is IUnknown or `own`.
  template <class Self>
  HRESULT answer(REFIID iid, void** out, const IID& own, Self* self) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, own)) {
      *out = self;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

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
  return Com<I>::adopt(new Callback<I>(iid, std::forward<F>(fn)));
}

// A string the callee allocated with CoTaskMemAlloc, as UTF-16; freed here.
std::wstring take_string(LPWSTR text);

// `text` copied with CoTaskMemAlloc for a caller that frees it; null when out of memory.
LPWSTR co_string(const std::wstring& text);

}  // namespace webshell::webview2
