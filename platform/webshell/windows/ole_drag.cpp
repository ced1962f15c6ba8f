#include "ole_drag.hpp"

#include <inspectable.h>
#include <shlobj.h>

#include <atomic>
#include <cstring>
#include <utility>

// COM interfaces have no virtual destructor by design: objects end through Release.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace webshell::windows {
namespace {

// IInspectable answered soundly: its own vtable, with nothing to tell.
template <class Outer>
class Inspectable final : public IInspectable {
 public:
  explicit Inspectable(Outer& outer) : outer_(outer) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override { return outer_.QueryInterface(riid, out); }
  ULONG STDMETHODCALLTYPE AddRef() override { return outer_.AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return outer_.Release(); }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    if (count == nullptr || iids == nullptr) return E_POINTER;
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    if (level == nullptr) return E_POINTER;
    *level = BaseTrust;
    return S_OK;
  }

 private:
  Outer& outer_;
};

// The reference count, the free-threaded marshaler and QueryInterface shared by both objects.
// `Self` derives from `Interface` and from this.
template <class Self, class Interface>
class ComObject {
 public:
  ComObject() : inspectable_(static_cast<Self&>(*this)) {}
  virtual ~ComObject() {
    if (IUnknown* m = marshaler_.load()) m->Release();
  }

  HRESULT query(REFIID riid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    Interface* self = static_cast<Self*>(this);
    if (riid == IID_IUnknown || riid == __uuidof(Interface) || riid == IID_IAgileObject) {
      *out = self;
    } else if (riid == __uuidof(IInspectable)) {
      *out = static_cast<IInspectable*>(&inspectable_);
    } else if (riid == IID_IMarshal) {
      // Made on first use, aggregated with us as its outer object.
      if (marshaler_ == nullptr) {
        IUnknown* made = nullptr;
        if (FAILED(CoCreateFreeThreadedMarshaler(self, &made))) return E_NOINTERFACE;
        IUnknown* expected = nullptr;
        if (!marshaler_.compare_exchange_strong(expected, made)) made->Release();
      }
      return marshaler_.load()->QueryInterface(riid, out);
    } else {
      return E_NOINTERFACE;
    }
    self->AddRef();
    return S_OK;
  }
  ULONG add_ref() { return ++count_; }
  ULONG release() {
    const ULONG left = --count_;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

 private:
  std::atomic<ULONG> count_{1};
  std::atomic<IUnknown*> marshaler_{nullptr};
  Inspectable<Self> inspectable_;
};

bool asks_for_hdrop(const FORMATETC* format) {
  return format != nullptr && format->cfFormat == CF_HDROP && (format->tymed & TYMED_HGLOBAL) != 0;
}

class FileDragDataObject final : public IDataObject, public ComObject<FileDragDataObject, IDataObject> {
 public:
  explicit FileDragDataObject(std::vector<wchar_t> list) : list_(std::move(list)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override { return query(riid, out); }
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }

  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (!asks_for_hdrop(format)) return DV_E_FORMATETC;
    if (medium == nullptr) return E_POINTER;
    const SIZE_T bytes = sizeof(DROPFILES) + list_.size() * sizeof(wchar_t);
    SetLastError(0);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    if (block == nullptr) {
      const DWORD err = GetLastError();
      return err != 0 ? HRESULT_FROM_WIN32(err) : E_OUTOFMEMORY;
    }
    auto* header = static_cast<DROPFILES*>(GlobalLock(block));
    if (header == nullptr) {
      GlobalFree(block);
      return E_OUTOFMEMORY;
    }
    header->pFiles = sizeof(DROPFILES);
    header->fWide = TRUE;
    std::memcpy(reinterpret_cast<char*>(header) + sizeof(DROPFILES), list_.data(), list_.size() * sizeof(wchar_t));
    GlobalUnlock(block);
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    medium->pUnkForRelease = nullptr;  // the receiver frees the block
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    return asks_for_hdrop(format) ? S_OK : DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    if (out != nullptr) out->ptd = nullptr;
    return DATA_S_SAMEFORMATETC;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  // The one format offered, for targets that look at the list before they ask; nothing can be set.
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (direction != DATADIR_GET) return E_NOTIMPL;
    FORMATETC offered{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    return SHCreateStdEnumFmtEtc(1, &offered, out);
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

 private:
  const std::vector<wchar_t> list_;
};

class FileDragDropSource final : public IDropSource, public ComObject<FileDragDropSource, IDropSource> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override { return query(riid, out); }
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }
  HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escape_pressed, DWORD key_state) override {
    return drag_decision(escape_pressed, key_state);
  }
  HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD) override { return DRAGDROP_S_USEDEFAULTCURSORS; }
};

}  // namespace

std::vector<wchar_t> file_list(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  std::vector<wchar_t> out(text.begin(), text.end());
  out.push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

HRESULT drag_decision(BOOL escape_pressed, DWORD key_state) {
  if (escape_pressed) return DRAGDROP_S_CANCEL;
  if (key_state & MK_LBUTTON) return S_OK;
  return DRAGDROP_S_DROP;
}

IDataObject* new_file_drag_data_object(std::vector<wchar_t> list) { return new FileDragDataObject(std::move(list)); }

IDropSource* new_file_drag_drop_source() { return new FileDragDropSource(); }

DragCalls system_drag_calls() {
  return {[] { return OleInitialize(nullptr); }, &DoDragDrop, &OleUninitialize};
}

bool start_os_file_drag(const std::filesystem::path& path, const DragCalls& calls) {
  if (FAILED(calls.initialize())) return false;
  IDataObject* data = new_file_drag_data_object(file_list(path));
  IDropSource* source = new_file_drag_drop_source();
  DWORD effect = DROPEFFECT_NONE;
  const HRESULT hr = calls.drag(data, source, DROPEFFECT_COPY, &effect);  // the effect is not examined
  source->Release();
  data->Release();
  calls.uninitialize();
  return hr == DRAGDROP_S_DROP || hr == S_OK;
}

}  // namespace webshell::windows
