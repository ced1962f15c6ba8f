/*
 * Builds the two COM objects that an OLE file drag needs, then runs the drag. FileDragDataObject
 * serves a prepared path list, ended by two zero units, as a fresh CF_HDROP block on each request.
 * FileDragDropSource decides through drag_decision whether the drag goes on, drops or cancels.
 * Both derive from AgileObject, which adds IInspectable through a forwarding member, IAgileObject,
 * and a free-threaded marshaler made on first request. start_os_file_drag sets OLE up through the
 * given DragCalls, makes both objects, runs the blocking drag, and drops its references before OLE
 * ends.
 */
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
  // The object keeps no count of its own: every call goes to the outer object, whose member it is.
  explicit Inspectable(Outer& outer) : outer_(outer) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override { return outer_.QueryInterface(riid, out); }
  ULONG STDMETHODCALLTYPE AddRef() override { return outer_.AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return outer_.Release(); }
  // An empty list: a count of 0 and a null array, so the caller has nothing to free.
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    if (count == nullptr || iids == nullptr) return E_POINTER;
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    // A null HSTRING is WinRT's empty string.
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

// An object of ours implementing `Interface` that any apartment may use: QueryInterface answers
// IInspectable, IAgileObject and IMarshal (the free-threaded marshaler) besides.
template <class Interface>
class AgileObject : public Object<Interface> {
 public:
  AgileObject() : inspectable_(*this) {}
  ~AgileObject() override {
    // Releases the reference taken when the marshaler was made, if one was made.
    if (IUnknown* m = marshaler_.load()) m->Release();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    Interface* self = this;
    // IAgileObject is a marker interface, so the object's own pointer answers for it.
    if (riid == IID_IAgileObject) return this->hand_over(out, self);
    if (riid == __uuidof(IInspectable)) return this->hand_over(out, static_cast<IInspectable*>(&inspectable_));
    if (riid == IID_IMarshal) {
      // Made on first use, aggregated with us as its outer object.
      if (marshaler_ == nullptr) {
        // Two threads may both get here. compare_exchange keeps the first marshaler stored, and
        // the other thread releases its own; both then query the stored one. A failed creation is
        // reported as E_NOINTERFACE.
        IUnknown* made = nullptr;
        if (FAILED(CoCreateFreeThreadedMarshaler(self, &made))) return E_NOINTERFACE;
        IUnknown* expected = nullptr;
        if (!marshaler_.compare_exchange_strong(expected, made)) made->Release();
      }
      return marshaler_.load()->QueryInterface(riid, out);
    }
    return this->answer(riid, out, __uuidof(Interface), self);
  }

 private:
  std::atomic<IUnknown*> marshaler_{nullptr};
  Inspectable<AgileObject> inspectable_;
};

// tymed is a bit set, so a request that allows HGLOBAL among other media is accepted; a null
// format is refused.
bool asks_for_hdrop(const FORMATETC* format) {
  return format != nullptr && format->cfFormat == CF_HDROP && (format->tymed & TYMED_HGLOBAL) != 0;
}

class FileDragDataObject final : public AgileObject<IDataObject> {
 public:
  explicit FileDragDataObject(std::vector<wchar_t> list) : list_(std::move(list)) {}

  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (!asks_for_hdrop(format)) return DV_E_FORMATETC;
    if (medium == nullptr) return E_POINTER;
    // For L"C:\\a.txt", the list is 8 units plus 2 zeros, so the block is sizeof(DROPFILES) plus
    // 20 bytes.
    const SIZE_T bytes = sizeof(DROPFILES) + list_.size() * sizeof(wchar_t);
    // Cleared so that an allocation failure that sets no error gives E_OUTOFMEMORY rather than a
    // stale code.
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
    // The list starts right after the header and is UTF-16. GMEM_ZEROINIT left the drop point and
    // fNC at zero.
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
    // DATA_S_SAMEFORMATETC, with no target device: the format as asked is already canonical.
    if (out != nullptr) out->ptd = nullptr;
    return DATA_S_SAMEFORMATETC;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  // The one format offered, for targets that look at the list before they ask; nothing can be set.
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Only the formats that can be read are listed, because SetData accepts nothing.
    if (direction != DATADIR_GET) return E_NOTIMPL;
    // An lindex of -1 asks for all of the data.
    FORMATETC offered{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    return SHCreateStdEnumFmtEtc(1, &offered, out);
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

 private:
  const std::vector<wchar_t> list_;
};

class FileDragDropSource final : public AgileObject<IDropSource> {
 public:
  // The rule is kept in drag_decision so it can be checked on its own.
  HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escape_pressed, DWORD key_state) override {
    return drag_decision(escape_pressed, key_state);
  }
  HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD) override { return DRAGDROP_S_USEDEFAULTCURSORS; }
};

}  // namespace

// Example: "C:\a" becomes {C, :, \, a, 0, 0}.
std::vector<wchar_t> file_list(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  std::vector<wchar_t> out(text.begin(), text.end());
  out.push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

HRESULT drag_decision(BOOL escape_pressed, DWORD key_state) {
  // Escape wins even while the button is held; a released button without Escape drops.
  if (escape_pressed) return DRAGDROP_S_CANCEL;
  if (key_state & MK_LBUTTON) return S_OK;
  return DRAGDROP_S_DROP;
}

Com<IDataObject> new_file_drag_data_object(std::vector<wchar_t> list) {
  return make<FileDragDataObject>(std::move(list));
}

Com<IDropSource> new_file_drag_drop_source() { return make<FileDragDropSource>(); }

DragCalls system_drag_calls() {
  // A lambda, because OleInitialize takes an argument and initialize takes none.
  return {[] { return OleInitialize(nullptr); }, &DoDragDrop, &OleUninitialize};
}

bool start_os_file_drag(const std::filesystem::path& path, const DragCalls& calls) {
  // On failure there is no drag and no uninitialize. Any success, S_FALSE included, is balanced by
  // the uninitialize below.
  if (FAILED(calls.initialize())) return false;
  HRESULT hr = E_FAIL;
  {  // our references go before OLE ends on the thread
    const auto data = new_file_drag_data_object(file_list(path));
    const auto source = new_file_drag_drop_source();
    DWORD effect = DROPEFFECT_NONE;
    hr = calls.drag(data.get(), source.get(), DROPEFFECT_COPY, &effect);  // the effect is not examined
  }
  calls.uninitialize();
  // Only DRAGDROP_S_DROP or S_OK count as a drop; a cancel or any failure code gives false.
  return hr == DRAGDROP_S_DROP || hr == S_OK;
}

}  // namespace webshell::windows
