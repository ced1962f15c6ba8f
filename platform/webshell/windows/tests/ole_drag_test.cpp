// The OLE drag's data object and drop source, run under wine.
#include "../ole_drag.hpp"

#include <vk/win_input.hpp>

#include <gtest/gtest.h>

#include <inspectable.h>
#include <shlobj.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace webshell::windows;

FORMATETC format(CLIPFORMAT cf, DWORD tymed) { return FORMATETC{cf, nullptr, DVASPECT_CONTENT, -1, tymed}; }

// The bytes GetData hands over, as the receiver sees them.
std::string block_bytes(IDataObject* data, FORMATETC f, HRESULT* hr) {
  STGMEDIUM medium{};
  *hr = data->GetData(&f, &medium);
  if (*hr != S_OK) return {};
  EXPECT_TRUE(medium.tymed == TYMED_HGLOBAL);
  EXPECT_TRUE(medium.pUnkForRelease == nullptr);
  const SIZE_T size = GlobalSize(medium.hGlobal);
  const char* p = static_cast<const char*>(GlobalLock(medium.hGlobal));
  std::string out(p, p + size);
  GlobalUnlock(medium.hGlobal);
  ReleaseStgMedium(&medium);
  return out;
}

void query_interface(IUnknown* object, REFIID own) {
  for (const IID* iid : {&IID_IUnknown, &own, &IID_IAgileObject}) {
    void* out = nullptr;
    EXPECT_TRUE(object->QueryInterface(*iid, &out) == S_OK);
    EXPECT_TRUE(out == static_cast<void*>(object));
    if (out) static_cast<IUnknown*>(out)->Release();
  }
  IInspectable* inspectable = nullptr;
  EXPECT_TRUE(object->QueryInterface(__uuidof(IInspectable), reinterpret_cast<void**>(&inspectable)) == S_OK);
  if (inspectable) {
    ULONG n = 7;
    IID* iids = nullptr;
    EXPECT_TRUE(inspectable->GetIids(&n, &iids) == S_OK && n == 0);
    inspectable->Release();
  }
  IMarshal* marshal = nullptr;
  EXPECT_TRUE(object->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)) == S_OK);
  if (marshal) {
    // The free-threaded marshaler's identity is ours.
    IUnknown* back = nullptr;
    EXPECT_TRUE(marshal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)) == S_OK && back == object);
    if (back) back->Release();
    marshal->Release();
  }
  void* out = reinterpret_cast<void*>(1);
  EXPECT_TRUE(object->QueryInterface(IID_IDropTarget, &out) == E_NOINTERFACE);
  EXPECT_TRUE(out == nullptr);
  EXPECT_TRUE(object->QueryInterface(IID_IUnknown, nullptr) == E_POINTER);
  EXPECT_TRUE(object->AddRef() == 2);
  EXPECT_TRUE(object->Release() == 1);
}

TEST(FileDragDataObject, AnswersAsListed) {
  const std::wstring path = L"C:\\Users\\u\\out \xD83D\xDE00.txt";  // a character outside the BMP: a surrogate pair
  IDataObject* data = new_file_drag_data_object(file_list(path)).detach();
  query_interface(data, IID_IDataObject);

  HRESULT hr = E_FAIL;
  const std::string bytes = block_bytes(data, format(CF_HDROP, TYMED_HGLOBAL), &hr);
  EXPECT_TRUE(hr == S_OK);
  const std::size_t units = path.size() + 2;
  EXPECT_TRUE(bytes.size() >= 20 + 2 * units);
  DROPFILES header;
  std::memcpy(&header, bytes.data(), sizeof header);
  EXPECT_TRUE(sizeof(DROPFILES) == 20);
  EXPECT_TRUE(header.pFiles == 20);
  EXPECT_TRUE(header.pt.x == 0 && header.pt.y == 0);
  EXPECT_TRUE(header.fNC == FALSE);
  EXPECT_TRUE(header.fWide == TRUE);
  std::wstring list(units, L'?');
  std::memcpy(list.data(), bytes.data() + 20, 2 * units);
  EXPECT_TRUE(list == path + std::wstring(2, L'\0'));

  // Each GetData hands over a block of its own.
  STGMEDIUM a{}, b{};
  FORMATETC f = format(CF_HDROP, TYMED_HGLOBAL | TYMED_ISTREAM);
  EXPECT_TRUE(data->GetData(&f, &a) == S_OK && data->GetData(&f, &b) == S_OK);
  EXPECT_TRUE(a.hGlobal != b.hGlobal);
  ReleaseStgMedium(&a);
  ReleaseStgMedium(&b);

  struct Case {
    FORMATETC f;
    HRESULT want;
  };
  const Case cases[] = {
      {format(CF_HDROP, TYMED_HGLOBAL), S_OK},
      {format(CF_HDROP, TYMED_HGLOBAL | TYMED_ISTREAM), S_OK},
      {FORMATETC{CF_HDROP, nullptr, DVASPECT_ICON, 3, TYMED_HGLOBAL}, S_OK},  // aspect and index not examined
      {format(CF_HDROP, TYMED_ISTREAM), DV_E_FORMATETC},
      {format(CF_UNICODETEXT, TYMED_HGLOBAL), DV_E_FORMATETC},
  };
  for (const auto& c : cases) {
    FORMATETC f2 = c.f;
    EXPECT_TRUE(data->QueryGetData(&f2) == c.want);
    STGMEDIUM m{};
    const HRESULT got = data->GetData(&f2, &m);
    EXPECT_TRUE(got == c.want);
    if (got == S_OK) ReleaseStgMedium(&m);
  }

  FORMATETC out = format(CF_HDROP, TYMED_HGLOBAL);
  out.ptd = reinterpret_cast<DVTARGETDEVICE*>(&out);
  FORMATETC in = format(CF_HDROP, TYMED_HGLOBAL);
  EXPECT_TRUE(data->GetCanonicalFormatEtc(&in, &out) == DATA_S_SAMEFORMATETC);
  EXPECT_TRUE(out.ptd == nullptr);
  EXPECT_TRUE(data->GetCanonicalFormatEtc(&in, nullptr) == DATA_S_SAMEFORMATETC);

  STGMEDIUM m{};
  IEnumFORMATETC* formats = reinterpret_cast<IEnumFORMATETC*>(1);
  IEnumSTATDATA* advises = nullptr;
  DWORD connection = 0;
  EXPECT_TRUE(data->GetDataHere(&in, &m) == E_NOTIMPL);
  EXPECT_TRUE(data->SetData(&in, &m, FALSE) == E_NOTIMPL);
  EXPECT_TRUE(data->EnumFormatEtc(DATADIR_SET, &formats) == E_NOTIMPL);  // nothing can be set
  EXPECT_TRUE(formats == nullptr);
  EXPECT_TRUE(data->EnumFormatEtc(DATADIR_GET, nullptr) == E_POINTER);
  EXPECT_TRUE(data->DAdvise(&in, 0, nullptr, &connection) == E_NOTIMPL);
  EXPECT_TRUE(data->DUnadvise(0) == E_NOTIMPL);
  EXPECT_TRUE(data->EnumDAdvise(&advises) == E_NOTIMPL);
  EXPECT_TRUE(data->Release() == 0);
}

// The formats in the order the enumerator lists them, after a reset too.
std::vector<FORMATETC> listed(IEnumFORMATETC* e) {
  std::vector<FORMATETC> out;
  FORMATETC f{};
  ULONG got = 0;
  while (e->Next(1, &f, &got) == S_OK && got == 1) out.push_back(f);
  return out;
}

// Targets that look at the list of formats before they ask find the one the object answers.
TEST(FileDragDataObject, ListsTheFormatItOffers) {
  IDataObject* data = new_file_drag_data_object(file_list(L"C:\\x.txt")).detach();
  IEnumFORMATETC* formats = nullptr;
  ASSERT_TRUE(data->EnumFormatEtc(DATADIR_GET, &formats) == S_OK);
  ASSERT_TRUE(formats != nullptr);
  const auto first = listed(formats);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].cfFormat, CF_HDROP);
  EXPECT_TRUE(first[0].ptd == nullptr);
  EXPECT_EQ(first[0].dwAspect, static_cast<DWORD>(DVASPECT_CONTENT));
  EXPECT_EQ(first[0].lindex, -1);
  EXPECT_EQ(first[0].tymed, static_cast<DWORD>(TYMED_HGLOBAL));
  FORMATETC f = first[0];
  EXPECT_TRUE(data->QueryGetData(&f) == S_OK);
  EXPECT_TRUE(formats->Reset() == S_OK);
  IEnumFORMATETC* copy = nullptr;
  ASSERT_TRUE(formats->Clone(&copy) == S_OK);
  EXPECT_EQ(listed(copy).size(), 1u);
  copy->Release();
  formats->Release();

  // The system's clipboard takes only an object that lists its formats, and offers what it lists.
  ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
  const HRESULT set = OleSetClipboard(data);
  ASSERT_TRUE(set == S_OK) << std::hex << set;
  IDataObject* pasted = nullptr;
  ASSERT_TRUE(OleGetClipboard(&pasted) == S_OK);
  IEnumFORMATETC* on_clipboard = nullptr;
  ASSERT_TRUE(pasted->EnumFormatEtc(DATADIR_GET, &on_clipboard) == S_OK);
  bool hdrop = false;
  for (const auto& g : listed(on_clipboard)) hdrop |= g.cfFormat == CF_HDROP;
  EXPECT_TRUE(hdrop);
  on_clipboard->Release();
  pasted->Release();
  EXPECT_TRUE(OleSetClipboard(nullptr) == S_OK);
  OleUninitialize();
  EXPECT_TRUE(data->Release() == 0);
}

// What the fake drag calls saw; plain globals, as the calls are function pointers.
struct DragSeen {
  DWORD thread = 0;
  DWORD allowed = 0;
  IDataObject* data = nullptr;       // held as a drop target may hold it past the drag
  ULONG data_refs_at_end = 0;        // the data object's count when OLE ends on the thread
  HRESULT answer = DRAGDROP_S_DROP;
};
DragSeen seen;

HRESULT fake_initialize() { return OleInitialize(nullptr); }
HRESULT WINAPI fake_drag(IDataObject* data, IDropSource*, DWORD allowed, DWORD* effect) {
  seen.thread = GetCurrentThreadId();
  seen.allowed = allowed;
  data->AddRef();
  seen.data = data;
  *effect = DROPEFFECT_NONE;
  return seen.answer;
}
void WINAPI fake_uninitialize() {
  seen.data->AddRef();
  seen.data_refs_at_end = seen.data->Release();
  OleUninitialize();
}

// The drag runs on the calling thread (the window's), and our references go before OLE ends there.
TEST(OsFileDrag, RunsOnTheCallersThreadAndReleasesBeforeOleEnds) {
  const DragCalls calls{fake_initialize, fake_drag, fake_uninitialize};
  struct Case {
    HRESULT answer;
    bool dropped;
  };
  const Case cases[] = {{DRAGDROP_S_DROP, true}, {S_OK, true}, {DRAGDROP_S_CANCEL, false}, {E_UNEXPECTED, false}};
  for (const auto& c : cases) {
    seen = DragSeen{};
    seen.answer = c.answer;
    EXPECT_EQ(start_os_file_drag(L"C:\\x.txt", calls), c.dropped) << c.answer;
    EXPECT_EQ(seen.thread, GetCurrentThreadId());
    EXPECT_EQ(seen.allowed, static_cast<DWORD>(DROPEFFECT_COPY));
    EXPECT_EQ(seen.data_refs_at_end, 1u) << "only the target's reference is left when OLE ends";
    EXPECT_TRUE(seen.data->Release() == 0);
  }
}

// The system's drag on this thread: with the left button already up it ends at once in a drop.
TEST(OsFileDrag, WithTheButtonUpTheSystemsDragDropsAtOnce) {
  if (!vk::testing::windows_can_be_made()) GTEST_SKIP() << "no display driver: wine makes no windows here";
  EXPECT_TRUE(start_os_file_drag(L"C:\\x.txt"));
}

TEST(FileDragDropSource, DecisionsAndFeedback) {
  IDropSource* source = new_file_drag_drop_source().detach();
  query_interface(source, IID_IDropSource);
  struct Case {
    BOOL escape;
    DWORD keys;
    HRESULT want;
  };
  const Case cases[] = {
      {TRUE, MK_LBUTTON, DRAGDROP_S_CANCEL},
      {TRUE, 0, DRAGDROP_S_CANCEL},
      {FALSE, MK_LBUTTON, S_OK},
      {FALSE, MK_LBUTTON | MK_RBUTTON, S_OK},
      {FALSE, MK_LBUTTON | MK_SHIFT, S_OK},
      {FALSE, 0, DRAGDROP_S_DROP},  // the left button is up: drop, even at the first question
      {FALSE, MK_RBUTTON, DRAGDROP_S_DROP},
  };
  for (const auto& c : cases) EXPECT_TRUE(source->QueryContinueDrag(c.escape, c.keys) == c.want);
  for (DWORD effect : {DROPEFFECT_NONE, DROPEFFECT_COPY, DROPEFFECT_MOVE | DROPEFFECT_LINK})
    EXPECT_TRUE(source->GiveFeedback(effect) == DRAGDROP_S_USEDEFAULTCURSORS);
  EXPECT_TRUE(source->Release() == 0);
}

// The objects are used on a single-threaded apartment, as a drag uses them.
class Apartment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override { CoUninitialize(); }
};
const auto* const kApartment = ::testing::AddGlobalTestEnvironment(new Apartment);

}  // namespace
