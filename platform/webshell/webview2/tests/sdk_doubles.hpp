// Doubles of the SDK's environment, controller, core web view, settings and event arguments for what
// runs the WebView2 engine without its runtime: they record what the engine asks of them and keep the
// handlers it adds, for the test to raise their events. Main thread only, as the SDK's own objects.
#pragma once

#include "../com.hpp"
#include "../engine_internal.hpp"
#include "sdk_stubs.hpp"

#include <vk/win32_text.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webshell::webview2::testing {

// widen's result is dereferenced unchecked, so callers pass text that converts; narrow turns a
// null pointer from the engine into an empty string rather than failing.
inline std::wstring wide(const std::string& s) { return *vk::text::widen(s); }
inline std::string narrow(LPCWSTR s) { return s ? vk::text::narrow(s) : std::string(); }

// Answers QueryInterface for the listed interfaces as `self`.
template <class Self>
HRESULT answer_as(Self* self, REFIID iid, void** out, std::initializer_list<const IID*> iids) {
  if (out == nullptr) return E_POINTER;
  for (const IID* i : iids) {
    // IUnknown is matched inside the loop, so it is answered only when the list names at least one
    // interface. Each match hands out `self` with a fresh AddRef, which the caller's Release
    // balances.
    if (IsEqualIID(iid, *i) || IsEqualIID(iid, IID_IUnknown)) {
      *out = self;
      self->AddRef();
      return S_OK;
    }
  }
  *out = nullptr;
  // The out pointer is cleared on refusal so a caller that checks it, or releases it, never sees a
  // stale value.
  return E_NOINTERFACE;
}

// Adds a reference before handing the object out, so the caller owns one reference and the double
// keeps its own; `object` must not be null.
template <class T>
HRESULT give(T* object, T** out) {
  if (out == nullptr) return E_POINTER;
  object->AddRef();
  *out = object;
  return S_OK;
}

// `text` for a caller that frees it with CoTaskMemFree.
inline HRESULT give(const std::wstring& text, LPWSTR* out) {
  *out = co_string(text);
  return S_OK;
}

// What a setter was told, kept for the test.
template <class Field, class Value>
HRESULT keep(Field& field, Value value) {
  // Value is converted on assignment: a BOOL of 1 becomes true, and an LPCWSTR put into a
  // std::wstring field is copied, so the text survives after the caller frees its buffer.
  field = value;
  return S_OK;
}

// A double of the one interface `Stub` stands in for, known by `kIid`.
template <class Stub, const IID& kIid>
class Double : public Object<Stub> {
 public:
  // Answers only kIid and IUnknown; any other interface, including later versions of the same one,
  // gets E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return answer_as(this, iid, out, {&kIid});
  }
};

// Writes into the log of the FakeWebView that made it, so get_Settings and each change appear
// there in call order.
class FakeSettings final : public Double<StubICoreWebView2Settings, IID_ICoreWebView2Settings> {
 public:
  explicit FakeSettings(std::vector<std::string>& log) : log_(log) {}
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override {
    // std::to_string on a BOOL gives the number, so turning dev tools on logs
    // "put_AreDevToolsEnabled 1". The line is logged even when devtools_result makes the call
    // fail.
    log_.push_back("put_AreDevToolsEnabled " + std::to_string(on));
    return devtools_result;
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) override {
    log_.push_back("put_AreDefaultContextMenusEnabled " + std::to_string(on));
    return S_OK;
  }
  HRESULT devtools_result = S_OK;

 private:
  // Refers to the owning view's log, so these settings must not outlive that view.
  std::vector<std::string>& log_;
};

// The core web view of a runtime that answers up to ICoreWebView2_<level>.
class FakeWebView final : public Object<StubICoreWebView2_22> {
 public:
  // Level 22 answers every version listed below; a lower level makes later interfaces unavailable,
  // as on an older runtime.
  explicit FakeWebView(int level = 22) : settings(make<FakeSettings>(log)), level_(level) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    static const IID* const versions[] = {
        &IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
        &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
        &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
        &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
        &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19, &IID_ICoreWebView2_20,
        &IID_ICoreWebView2_21, &IID_ICoreWebView2_22};
    // versions[i] is ICoreWebView2_<i+1>, so the loop matches _2 up to _<level>. At level 5 it
    // tries _2 to _5, and a query for _6 falls through to the line below, which refuses it; at
    // level 1 the loop does nothing.
    for (int i = 1; i < level_; ++i)
      if (IsEqualIID(iid, *versions[i])) return answer_as(this, iid, out, {versions[i]});
    // Base ICoreWebView2 and IUnknown are answered at every level.
    return answer_as(this, iid, out, {&IID_ICoreWebView2});
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    log.push_back("get_Settings");
    // The attempt is logged before the failure, so a test can see get_Settings was tried; out is
    // left untouched on failure.
    if (FAILED(settings_result)) return settings_result;
    return give<ICoreWebView2Settings>(settings.get(), out);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give(source, out); }
  // Only records the request and moves source; no navigation event is raised, so the test raises
  // it through the kept handlers.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    navigations.push_back(narrow(uri));
    source = uri;
    return S_OK;
  }
  // The completion handler is ignored and never invoked. on_script runs inside this call, with the
  // script text as narrowed.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler*) override {
    scripts.push_back(narrow(script));
    if (on_script) on_script(scripts.back());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    // Refused without recording, so document_scripts stays empty.
    if (refuse == "DocumentScript") return E_ACCESSDENIED;
    document_scripts.push_back(narrow(script));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    posted.push_back(narrow(text));
    if (on_posted) on_posted(posted.back());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    filters.push_back(narrow(uri));
    return S_OK;
  }
  // ICoreWebView2_22: the filter that also sees the requests of workers.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
    // The suffix tells the all-sources mask from any other, e.g. a filter for all kinds is logged
    // as its URI followed by " from every source".
    filters.push_back(narrow(uri) +
                      (kinds == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL ? " from every source" : " from some"));
    return S_OK;
  }
// Each add_ method fails with E_ACCESSDENIED when `refuse` equals the stringized event name (e.g.
// "NavigationStarting"); otherwise it keeps the handler, replacing any added before, and always
// hands back token value 1.
#define VK_KEEP(Event, Handler, field)                                                        \
  HRESULT STDMETHODCALLTYPE add_##Event(Handler* h, EventRegistrationToken* token) override { \
    if (refuse == #Event) return E_ACCESSDENIED;                                              \
    field = Com<Handler>(h);                                                                  \
    token->value = 1;                                                                         \
    return S_OK;                                                                              \
  }
  // NavigationStarting and FrameNavigationStarting share a handler type but keep separate fields,
  // so a test can raise either one alone.
  VK_KEEP(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, on_message)
  VK_KEEP(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, on_navigation)
  VK_KEEP(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler, on_frame_navigation)
  VK_KEEP(ContentLoading, ICoreWebView2ContentLoadingEventHandler, on_content_loading)
  VK_KEEP(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, on_navigation_completed)
  VK_KEEP(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, on_new_window)
  VK_KEEP(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, on_permission)
  VK_KEEP(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, on_resource)
  VK_KEEP(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, on_download)
  VK_KEEP(LaunchingExternalUriScheme, ICoreWebView2LaunchingExternalUriSchemeEventHandler, on_launch)
#undef VK_KEEP

  std::string refuse;             // the hook (event name, or DocumentScript) this view refuses
  // Declared before settings, whose FakeSettings is built with a reference to this vector; moving
  // it below settings would hand over a vector not yet constructed.
  std::vector<std::string> log;  // the settings path: get_Settings and each change
  Com<FakeSettings> settings;
  // Set to a failure code to make get_Settings fail after logging.
  HRESULT settings_result = S_OK;
  // What get_Source reports before any Navigate.
  std::wstring source = L"about:blank";
  std::vector<std::string> navigations, scripts, document_scripts, posted, filters;
  // Each stays null until the engine adds its handler; the test raises the event by calling Invoke
  // on it.
  Com<ICoreWebView2WebMessageReceivedEventHandler> on_message;
  Com<ICoreWebView2NavigationStartingEventHandler> on_navigation, on_frame_navigation;
  Com<ICoreWebView2ContentLoadingEventHandler> on_content_loading;
  Com<ICoreWebView2NavigationCompletedEventHandler> on_navigation_completed;
  Com<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
  Com<ICoreWebView2PermissionRequestedEventHandler> on_permission;
  Com<ICoreWebView2WebResourceRequestedEventHandler> on_resource;
  Com<ICoreWebView2DownloadStartingEventHandler> on_download;
  Com<ICoreWebView2LaunchingExternalUriSchemeEventHandler> on_launch;
  // Told each script run in the page and each answer posted to it, as they come.
  std::function<void(const std::string&)> on_script, on_posted;

 private:
  int level_;
};

// Answers controller versions 1 to 4; the same FakeWebView is given on each get_CoreWebView2.
class FakeController final : public Object<StubICoreWebView2Controller4> {
 public:
  explicit FakeController(Com<FakeWebView> webview) : webview(std::move(webview)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return answer_as(this, iid, out,
                     {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2, &IID_ICoreWebView2Controller3,
                      &IID_ICoreWebView2Controller4});
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) override {
    // Any nonzero BOOL counts as allowing the drop.
    external_drop = allow != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    // Logged into the view's log, so a test can check the view was fetched before its settings.
    webview->log.push_back("get_CoreWebView2");
    return give<ICoreWebView2>(webview.get(), out);
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override { return keep(bounds, r); }
  // Visibility is accepted and not kept.
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return S_OK; }
  // Only marks the controller closed; the view and its kept handlers stay reachable.
  HRESULT STDMETHODCALLTYPE Close() override {
    closed = true;
    return S_OK;
  }
  Com<FakeWebView> webview;
  RECT bounds{};
  bool closed = false;
  std::optional<bool> external_drop;  // what put_AllowExternalDrop was told, if anything
};

// Holds the profile name given through put_ProfileName, read back when a controller is asked for
// with these options.
class FakeControllerOptions final
    : public Double<StubICoreWebView2ControllerOptions, IID_ICoreWebView2ControllerOptions> {
 public:
  HRESULT STDMETHODCALLTYPE put_ProfileName(LPCWSTR name) override { return keep(profile, name); }
  std::wstring profile;
};

// Filled by FakeEnvironment::CreateWebResourceResponse: the status code, the headers narrowed, and
// the whole body read from the stream.
class FakeResponse final : public Double<StubICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
 public:
  int status = 0;
  std::string headers, body;
};

// Controller creation is deferred: each request is queued in `asked` with its completion handler,
// and the test completes requests oldest first through finish, unless made_at_once finishes them
// inside the request.
class FakeEnvironment final : public Object<StubICoreWebView2Environment10> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return answer_as(this, iid, out, {&IID_ICoreWebView2Environment, &IID_ICoreWebView2Environment10});
  }
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    // A plain request has no profile, so its entry keeps an empty one.
    asked.push_back({Com<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(done), L""});
    if (made_at_once) finish();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2ControllerOptions(ICoreWebView2ControllerOptions** out) override {
    *out = new FakeControllerOptions;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2ControllerWithOptions(HWND, ICoreWebView2ControllerOptions* options,
                                          ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    // The static_cast requires options made by this environment's
    // CreateCoreWebView2ControllerOptions.
    asked.push_back({Com<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(done),
                     static_cast<FakeControllerOptions*>(options)->profile});
    if (made_at_once) finish();
    return S_OK;
  }
  // The reason phrase is ignored. The stream is read in 4096-byte chunks until a read fails or
  // returns nothing; a null stream leaves the body empty.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    auto* r = new FakeResponse;
    r->status = status;
    r->headers = narrow(headers);
    char buffer[4096];
    ULONG n = 0;
    while (content && SUCCEEDED(content->Read(buffer, sizeof buffer, &n)) && n > 0) r->body.append(buffer, n);
    *out = r;
    return S_OK;
  }

  // Finishes the oldest controller still being made, its core web view answering up to
  // ICoreWebView2_<level>; that core web view.
  Com<FakeWebView> finish(int level = 22) {
    auto webview = make<FakeWebView>(level);
    auto controller = make<FakeController>(webview);
    auto done = asked.front().done;
    asked.erase(asked.begin());
    controllers.push_back(controller);
    // Runs before Invoke so a test can set refuse, settings_result or hooks on the view first.
    if (made_at_once) made_at_once(*webview.get());
    done->Invoke(S_OK, controller.get());
    return webview;
  }

  struct Asked {
    Com<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done;
    std::wstring profile;
  };
  // Pending requests, oldest first.
  std::vector<Asked> asked;
  // Every controller made, kept so a test can check bounds, closing and drops afterward.
  std::vector<Com<FakeController>> controllers;
  // Set: each controller is made as soon as it is asked for (inside the call), its core web view
  // handed to this before the engine gets it.
  std::function<void(FakeWebView&)> made_at_once;
};

class FakeFile final : public Double<StubICoreWebView2File, IID_ICoreWebView2File> {
 public:
  explicit FakeFile(std::wstring path) : path_(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* out) override { return give(path_, out); }

 private:
  std::wstring path_;
};

// GetValueAtIndex uses at(), so an index at or past the count throws std::out_of_range instead of
// returning an error.
class FakeObjects final : public Double<StubICoreWebView2ObjectCollectionView, IID_ICoreWebView2ObjectCollectionView> {
 public:
  explicit FakeObjects(std::vector<Com<IUnknown>> objects) : objects_(std::move(objects)) {}
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* n) override {
    *n = static_cast<UINT32>(objects_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 i, IUnknown** out) override {
    return give(objects_.at(i).get(), out);
  }

 private:
  std::vector<Com<IUnknown>> objects_;
};

// Source and text are widened from the test's strings; each file path becomes a FakeFile in the
// additional objects, which is empty when no files are given.
class MessageArgs final : public Object<StubICoreWebView2WebMessageReceivedEventArgs2> {
 public:
  MessageArgs(std::string source, std::string text, std::vector<std::wstring> files = {})
      : source_(wide(source)), text_(wide(text)) {
    std::vector<Com<IUnknown>> objects;
    // The cast goes through the file interface to reach a single IUnknown base; adopt takes the
    // new object's reference without adding one.
    for (auto& f : files) objects.push_back(Com<IUnknown>::adopt(static_cast<ICoreWebView2File*>(new FakeFile(f))));
    objects_ = make<FakeObjects>(std::move(objects));
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return answer_as(this, iid, out,
                     {&IID_ICoreWebView2WebMessageReceivedEventArgs, &IID_ICoreWebView2WebMessageReceivedEventArgs2});
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give(source_, out); }
  // Always succeeds with the message text, whatever it contains.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override { return give(text_, out); }
  HRESULT STDMETHODCALLTYPE get_AdditionalObjects(ICoreWebView2ObjectCollectionView** out) override {
    return give<ICoreWebView2ObjectCollectionView>(objects_.get(), out);
  }

 private:
  std::wstring source_, text_;
  Com<FakeObjects> objects_;
};

// Records whether the engine cancelled the navigation.
class NavigationArgs final
    : public Double<StubICoreWebView2NavigationStartingEventArgs, IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationArgs(std::string uri) : uri_(wide(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override { return keep(cancelled, c); }
  bool cancelled = false;

 private:
  std::wstring uri_;
};

class NewWindowArgs final
    : public Double<StubICoreWebView2NewWindowRequestedEventArgs, IID_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override { return keep(handled, h); }
  bool handled = false;
};

class PermissionArgs final
    : public Double<StubICoreWebView2PermissionRequestedEventArgs, IID_ICoreWebView2PermissionRequestedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE s) override { return keep(state, s); }
  // Stays DEFAULT until the engine decides on the request.
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

// A request's content, which may be read from any thread (agile) or only from its apartment's: the bytes
// it gave, and how many of them a thread other than the one that made it read.
class Content final : public Object<IStream> {
 public:
  // Records the creating thread's id, which Read compares against; with agile false, IAgileObject
  // is not advertised.
  explicit Content(std::string bytes, bool agile = true)
      : bytes_(std::move(bytes)), maker_(::GetCurrentThreadId()), agile_(agile) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (agile_) return answer_as(this, iid, out, {&IID_IStream, &IID_ISequentialStream, &IID_IAgileObject});
    return answer_as(this, iid, out, {&IID_IStream, &IID_ISequentialStream});
  }
  HRESULT STDMETHODCALLTYPE Read(void* into, ULONG size, ULONG* n) override {
    // Never reads past the end: 10 bytes asked for 4096 give 10 with S_FALSE, and a later read
    // gives 0, also S_FALSE.
    const ULONG count = static_cast<ULONG>(std::min<std::size_t>(size, bytes_.size() - at_));
    std::memcpy(into, bytes_.data() + at_, count);
    at_ += count;
    (::GetCurrentThreadId() == maker_ ? read_by_maker : read_elsewhere) += count;
    if (n) *n = count;
    // Fewer bytes than asked signal the end of the stream to the reader.
    return count < size ? S_FALSE : S_OK;
  }
  // Only sequential reading is supported; every other stream operation reports E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }
  // Atomic because reads on another thread may update them while the test thread checks them.
  std::atomic<std::size_t> read_by_maker{0}, read_elsewhere{0};

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  DWORD maker_;
  bool agile_;
};

// Counts Complete calls so a test can check the engine completed its deferral exactly once.
class Deferral final : public Double<StubICoreWebView2Deferral, IID_ICoreWebView2Deferral> {
 public:
  HRESULT STDMETHODCALLTYPE Complete() override {
    ++completed;
    return S_OK;
  }
  int completed = 0;
};

class Request final : public Double<StubICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::string uri, std::string method = "GET", Com<Content> content = {})
      : uri_(wide(uri)), method_(wide(method)), content_(std::move(content)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return give(method_, out); }
  // A request without content hands back a null stream with S_OK; give is not used because it
  // requires an object.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    *out = content_.get();
    if (*out) (*out)->AddRef();
    return S_OK;
  }

 private:
  std::wstring uri_, method_;
  Com<Content> content_;
};

class ResourceArgs final
    : public Double<StubICoreWebView2WebResourceRequestedEventArgs, IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(std::string uri, std::string method = "GET", Com<Content> content = {})
      : request_(make<Request>(std::move(uri), std::move(method), std::move(content))) {}
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    // Every GetDeferral hands back the same Deferral, so completed counts across all of them.
    return give<ICoreWebView2Deferral>(deferral.get(), out);
  }
  Com<Deferral> deferral = make<Deferral>();
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    return give<ICoreWebView2WebResourceRequest>(request_.get(), out);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    // The static_cast requires a response made by FakeEnvironment::CreateWebResourceResponse.
    response = Com<FakeResponse>(static_cast<FakeResponse*>(r));
    return S_OK;
  }
  Com<FakeResponse> response;

 private:
  Com<Request> request_;
};

class LaunchArgs final : public Double<StubICoreWebView2LaunchingExternalUriSchemeEventArgs,
                                       IID_ICoreWebView2LaunchingExternalUriSchemeEventArgs> {
 public:
  // Every instance reports the same fixed mailto URI.
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(L"mailto:someone@example.com", out); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override { return keep(cancelled, c); }
  bool cancelled = false;
};

// The path starts as given and is replaced by put_ResultFilePath, so get_ResultFilePath returns
// what the engine last set.
class DownloadArgs final
    : public Double<StubICoreWebView2DownloadStartingEventArgs, IID_ICoreWebView2DownloadStartingEventArgs> {
 public:
  explicit DownloadArgs(std::wstring path) : path(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override { return give(path, out); }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR p) override { return keep(path, p); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override { return keep(cancelled, c); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override { return keep(handled, h); }
  std::wstring path;
  bool cancelled = false;
  bool handled = false;
};

}  // namespace webshell::webview2::testing
