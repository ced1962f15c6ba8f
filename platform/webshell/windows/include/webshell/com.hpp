// The shell's COM toolkit, for the Win32 backend and the WebView2 glue alike: COM on a thread for a
// scope, one owning pointer, and one way to write an object of ours. mingw-w64's WRL has ComPtr but
// no implementation classes, and its MIDL_INTERFACE carries no uuid for the WebView2 SDK's
// interfaces, so those are named by the SDK's IID_ constants.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

// COM interfaces have no virtual destructor by design: objects end through Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace webshell::windows {

// COM on the calling thread for one call's time, whether or not the thread had it already.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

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
  // An object of ours as one of its interfaces.
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Com(Com<U>&& o) noexcept : p_(o.detach()) {}  // NOLINT: implicit, as the pointers convert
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
  // Gives the reference up to the caller.
  T* detach() { return std::exchange(p_, nullptr); }
  // The same object as another interface; empty when it has none.
  template <class U>
  Com<U> as(const IID& iid) const {
    Com<U> out;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }
  // The same, for an interface the headers give a uuid.
  template <class U>
  Com<U> as() const {
    return as<U>(__uuidof(U));
  }

 private:
  T* p_ = nullptr;
};

// Reference counting for an object of ours implementing `I...`; it answers QueryInterface itself.
// Counts change atomically, so any thread may hold and release it.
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
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, own)) return hand_over(out, self);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // `*out` is `as`, with a reference of its own.
  HRESULT hand_over(void** out, void* as) {
    *out = as;
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// A new object of ours, its first reference held.
template <class T, class... A>
Com<T> make(A&&... args) {
  return Com<T>::adopt(new T(std::forward<A>(args)...));
}

// A string the callee allocated with CoTaskMemAlloc, as UTF-16; freed here.
inline std::wstring take_string(LPWSTR text) {
  if (text == nullptr) return {};
  std::wstring out = text;
  ::CoTaskMemFree(text);
  return out;
}

}  // namespace webshell::windows

#pragma GCC diagnostic pop
