// Every method of the SDK interfaces the engine's tests stand in for, answering E_NOTIMPL: a double
// derives from one of these and overrides what the engine uses. Generated from WebView2.h (1.0.4314.35)
// by listing each interface's methods, its bases' first.
#pragma once

#include <windows.h>

#include <WebView2.h>

namespace webshell::webview2::testing {

// Stands in for ICoreWebView2Environment through ICoreWebView2Environment10 with one class,
// because each of those interfaces extends the one before it. QueryInterface, AddRef and Release
// from IUnknown get no bodies here, so the class stays abstract and cannot be instantiated. A
// double must supply reference counting and interface lookup itself, and because the levels share
// one inheritance chain it can answer any of those environment IIDs with the same this pointer.
class StubICoreWebView2Environment10 : public ICoreWebView2Environment10 {
 public:
  // The destructor is virtual so that a double deleted through a pointer to this stub type, for
  // instance from its own Release when the count reaches zero, runs the double's destructor as
  // well. The SDK interface declares no destructor to dispatch through.
  virtual ~StubICoreWebView2Environment10() = default;
  // ICoreWebView2Environment
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
    // The completion handler is never invoked, so code waiting for the controller to be created
    // never gets a callback. A double that must drive creation overrides this and calls the
    // handler's Invoke with a result and a controller it built.
    return E_NOTIMPL;
  }
  // The response out pointer is left exactly as the caller passed it. A caller that reads it after
  // this failing HRESULT sees its own earlier value, so test code on this path should start that
  // pointer at null.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR,
                                                      ICoreWebView2WebResourceResponse**) override {
    return E_NOTIMPL;
  }
  // The string out parameter is never allocated. Under the SDK convention, strings returned
  // through LPWSTR* come from CoTaskMemAlloc and the caller frees them with CoTaskMemFree, so a
  // double that overrides any such getter must hand back memory from that allocator.
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  // The handler is neither stored nor AddRef'd, and the token is not written. To raise the event
  // in a test, a double overrides this add_ method, keeps the handler pointer and later calls its
  // Invoke with argument doubles of its own.
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                                           EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  // A caller that unregisters during teardown and checks the HRESULT sees a failure here. A double
  // that overrides an add_ method usually overrides the matching remove_ method too, so the token
  // it issued can be removed cleanly.
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return E_NOTIMPL; }
  // ICoreWebView2Environment2
  HRESULT STDMETHODCALLTYPE CreateWebResourceRequest(LPCWSTR, LPCWSTR, IStream*, LPCWSTR,
                                                     ICoreWebView2WebResourceRequest**) override {
    // The URI, method, content stream and headers are all ignored, and no request object is
    // created. A double returning one must AddRef it first, because COM out-parameters transfer
    // one reference to the caller.
    return E_NOTIMPL;
  }
  // ICoreWebView2Environment3
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2CompositionController(
      HWND, ICoreWebView2CreateCoreWebView2CompositionControllerCompletedHandler*) override {
    // As with the windowed controller, the composition controller's completion handler is never
    // called, so nothing downstream of a completed creation runs unless a double overrides this.
    return E_NOTIMPL;
  }
  // The pointer-info out parameter is not written, and no object is created.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2PointerInfo(ICoreWebView2PointerInfo**) override { return E_NOTIMPL; }
  // ICoreWebView2Environment4
  HRESULT STDMETHODCALLTYPE GetAutomationProviderForWindow(HWND, IUnknown**) override { return E_NOTIMPL; }
  // ICoreWebView2Environment5
  HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler*,
                                                     EventRegistrationToken*) override {
    // The handler is dropped, so code reacting to the browser process exiting can only be
    // exercised by a double that keeps the handler and invokes it.
    return E_NOTIMPL;
  }
  // Removal fails regardless of the token value, because no registration list exists to look the
  // token up in.
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken) override { return E_NOTIMPL; }
  // ICoreWebView2Environment6
  HRESULT STDMETHODCALLTYPE CreatePrintSettings(ICoreWebView2PrintSettings**) override { return E_NOTIMPL; }
  // ICoreWebView2Environment7
  HRESULT STDMETHODCALLTYPE get_UserDataFolder(LPWSTR*) override { return E_NOTIMPL; }
  // ICoreWebView2Environment8
  HRESULT STDMETHODCALLTYPE add_ProcessInfosChanged(ICoreWebView2ProcessInfosChangedEventHandler*,
                                                    EventRegistrationToken*) override {
    // The process-infos-changed handler is not retained, so that event can never fire from this
    // stub.
    return E_NOTIMPL;
  }
  // Fails for every token, which mirrors the add_ method above never registering anything.
  HRESULT STDMETHODCALLTYPE remove_ProcessInfosChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  // No collection is produced. A double returning process information must supply its own
  // collection object, with a reference added for the caller.
  HRESULT STDMETHODCALLTYPE GetProcessInfos(ICoreWebView2ProcessInfoCollection**) override { return E_NOTIMPL; }
  // ICoreWebView2Environment9
  HRESULT STDMETHODCALLTYPE CreateContextMenuItem(LPCWSTR, IStream*, COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND,
                                                  ICoreWebView2ContextMenuItem**) override {
    // The label, icon stream and kind are ignored. The stream is neither AddRef'd nor Released, so
    // the caller's reference count on it is unchanged by this call.
    return E_NOTIMPL;
  }
  // ICoreWebView2Environment10
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2ControllerOptions(ICoreWebView2ControllerOptions**) override {
    // Nothing is created. A double that is meant to reach the with-options creation path with
    // options it built usually overrides this too, returning an object derived from
    // StubICoreWebView2ControllerOptions.
    return E_NOTIMPL;
  }
  // The HWND, the options and the handler are all ignored, and the handler is not invoked, so the
  // same rule as plain controller creation applies: a double must call the handler itself.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2ControllerWithOptions(
      HWND, ICoreWebView2ControllerOptions*, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // This is the composition counterpart of the method above: the options are not read and the
  // completion handler is never called.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2CompositionControllerWithOptions(
      HWND, ICoreWebView2ControllerOptions*,
      ICoreWebView2CreateCoreWebView2CompositionControllerCompletedHandler*) override {
    return E_NOTIMPL;
  }
};

// This stub's only methods are the profile-name and private-mode accessors, and it is abstract for
// lack of IUnknown bodies. It is the natural base for what a double returns from
// CreateCoreWebView2ControllerOptions.
class StubICoreWebView2ControllerOptions : public ICoreWebView2ControllerOptions {
 public:
  virtual ~StubICoreWebView2ControllerOptions() = default;
  // ICoreWebView2ControllerOptions
  HRESULT STDMETHODCALLTYPE get_ProfileName(LPWSTR*) override { return E_NOTIMPL; }
  // The incoming string is not copied, so a following get_ProfileName cannot return it. Under COM
  // in-parameter rules the caller's LPCWSTR need only stay valid during the call, so a double that
  // tests round-trips must store its own copy.
  HRESULT STDMETHODCALLTYPE put_ProfileName(LPCWSTR) override { return E_NOTIMPL; }
  // The BOOL out value is left unwritten, so a caller that ignores the HRESULT reads whatever its
  // variable held before.
  HRESULT STDMETHODCALLTYPE get_IsInPrivateModeEnabled(BOOL*) override { return E_NOTIMPL; }
  // BOOL is an int, and any nonzero value means true. A double storing this flag should therefore
  // compare against FALSE rather than TRUE, since a caller may pass, say, 2.
  HRESULT STDMETHODCALLTYPE put_IsInPrivateModeEnabled(BOOL) override { return E_NOTIMPL; }
};

// Covers ICoreWebView2Controller through ICoreWebView2Controller4 along one inheritance chain.
// Like every stub here it is abstract, so a double adds the IUnknown methods and whichever
// controller members the code under test touches.
class StubICoreWebView2Controller4 : public ICoreWebView2Controller4 {
 public:
  virtual ~StubICoreWebView2Controller4() = default;
  // ICoreWebView2Controller
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
  // Visibility is not recorded, so get_IsVisible cannot report a value set here unless both
  // accessors are overridden together.
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return E_NOTIMPL; }
  // The RECT out parameter is not filled in.
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
  // The RECT arrives by value, so a double can keep it directly. For example, {0, 0, 800, 600}
  // gives a width of right minus left, which is 800, and a height of bottom minus top, which is
  // 600.
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return E_NOTIMPL; }
  // The double out value is not written.
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  // The zoom factor is discarded, so a later get_ZoomFactor cannot return it.
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  // No handler is kept, so zoom changes are never reported to the caller.
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                                                  EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  // Removal fails for any token.
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  // A double that records bounds and zoom through put_Bounds and put_ZoomFactor does not see calls
  // made through this combined method. It must override this one as well to capture both values.
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  // The focus reason is ignored, and focus does not move.
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return E_NOTIMPL; }
  // The move-focus-requested handler is dropped, so that request is never raised.
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                                                   EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  // Removal fails for any token.
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  // Got-focus and lost-focus share the same handler type. A double must keep them in separate
  // lists, because only the registering method tells them apart.
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  // Removal fails for any token.
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  // The lost-focus handler is not stored, so focus loss is never reported.
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  // Removal fails for any token.
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  // Accelerator key presses cannot reach the caller, because the handler is discarded.
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler*,
                                                      EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  // Removal fails for any token.
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override { return E_NOTIMPL; }
  // The HWND out parameter is untouched.
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
  // The parent window is not recorded.
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
  // Takes no arguments; the failing HRESULT is its only observable effect.
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return E_NOTIMPL; }
  // Nothing is released or marked closed. A double that tracks shutdown overrides this to set its
  // own flag, which a test can then assert on.
  HRESULT STDMETHODCALLTYPE Close() override { return E_NOTIMPL; }
  // This is the link from the controller to its webview. A double returning an object derived from
  // StubICoreWebView2_22 can hand it out as ICoreWebView2*, because that interface is the base of
  // the chain, and it must AddRef the object before returning it.
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2**) override { return E_NOTIMPL; }
  // ICoreWebView2Controller2
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR*) override { return E_NOTIMPL; }
  // The colour struct arrives by value and is not stored.
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR) override { return E_NOTIMPL; }
  // ICoreWebView2Controller3
  HRESULT STDMETHODCALLTYPE get_RasterizationScale(double*) override { return E_NOTIMPL; }
  // The scale is discarded, so get_RasterizationScale has nothing to return.
  HRESULT STDMETHODCALLTYPE put_RasterizationScale(double) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL*) override { return E_NOTIMPL; }
  // The flag is dropped, and as with every BOOL here, any nonzero value means true.
  HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL) override { return E_NOTIMPL; }
  // No handler is kept, so scale changes never propagate.
  HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(ICoreWebView2RasterizationScaleChangedEventHandler*,
                                                          EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  // Removal fails for any token.
  HRESULT STDMETHODCALLTYPE remove_RasterizationScaleChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  // The enum out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_BoundsMode(COREWEBVIEW2_BOUNDS_MODE*) override { return E_NOTIMPL; }
  // The bounds mode is not recorded.
  HRESULT STDMETHODCALLTYPE put_BoundsMode(COREWEBVIEW2_BOUNDS_MODE) override { return E_NOTIMPL; }
  // ICoreWebView2Controller4
  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL*) override { return E_NOTIMPL; }
  // The drop setting is not stored, so the matching getter cannot reflect it.
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL) override { return E_NOTIMPL; }
};

// Covers ICoreWebView2 through ICoreWebView2_22. Because each level extends the previous one in a
// single chain, the vtable for any lower level is a prefix of this one. A double can therefore
// answer QueryInterface for any of those IIDs with the same this pointer while overriding only the
// few methods it needs.
class StubICoreWebView2_22 : public ICoreWebView2_22 {
 public:
  virtual ~StubICoreWebView2_22() = default;
  // ICoreWebView2
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings**) override { return E_NOTIMPL; }
  // The LPWSTR out parameter is not allocated. A double must allocate with CoTaskMemAlloc,
  // following the same caller-frees rule as the environment's string getters.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { return E_NOTIMPL; }
  // The URI is ignored, and because no handlers are stored, no navigation events follow. A double
  // simulating navigation invokes its saved starting and completed handlers itself, in that order.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) override { return E_NOTIMPL; }
  // The HTML string is not read or kept.
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  // When a double stores this handler and raises the event,
  // StubICoreWebView2NavigationStartingEventArgs is the base for the argument object it passes to
  // Invoke.
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                   EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*,
                                               EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                                              EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                                               EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  // The handler is dropped, so code that waits for a navigation to complete never resumes unless a
  // double calls this handler.
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                    EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override { return E_NOTIMPL; }
  // Frame navigations use the same handler types as top-level ones. A double must keep these
  // registrations apart from the top-level lists, or a frame event would reach top-level handlers.
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                        EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                         EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*,
                                                    EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override { return E_NOTIMPL; }
  // A double raising this event would pass an argument object derived from
  // StubICoreWebView2PermissionRequestedEventArgs.
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                                                    EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  // Renderer and browser failures cannot be simulated unless this handler is retained.
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*,
                                              EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override { return E_NOTIMPL; }
  // The script is not stored, and the completion handler is not called, so the identifier it would
  // report never arrives. That identifier is what RemoveScriptToExecuteOnDocumentCreated takes.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // The identifier is not looked up, because nothing was ever registered.
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  // The script is not run, and the completion handler is never invoked, so a caller awaiting a
  // result waits indefinitely unless a double calls the handler.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // Nothing is written to the stream, and the completion handler is not called.
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // Reload raises no navigation events, for the same reason Navigate does not.
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  // The JSON and string posting methods fill separate slots. A double that captures posted
  // messages must override each one the code under test calls, or the other keeps failing.
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  // A double raising this event would use an argument object derived from
  // StubICoreWebView2WebMessageReceivedEventArgs2.
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler*,
                                                   EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override { return E_NOTIMPL; }
  // The method name and JSON parameters are ignored, and the completion handler is not called.
  HRESULT STDMETHODCALLTYPE
  CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // The UINT32 out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
  // The back and forward flags are never produced, so navigation-history logic sees only failures.
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
  // History is not moved, and no events fire.
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  // No receiver is returned, so DevTools events cannot be subscribed through this stub.
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR,
                                                             ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return E_NOTIMPL;
  }
  // Stop has no effect beyond the failing HRESULT.
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  // A double raising this event would pass an argument object derived from
  // StubICoreWebView2NewWindowRequestedEventArgs.
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*,
                                                   EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  // Title reads fail. A double that returns a title must use CoTaskMemAlloc, as with other
  // strings.
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
  // The VARIANT is neither read nor cleared, so ownership of its contents stays entirely with the
  // caller.
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  // No window opens.
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  // The full-screen change handler is discarded.
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
      ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
  // A double raising this event would use argument objects derived from
  // StubICoreWebView2WebResourceRequestedEventArgs.
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  // Top-level const on by-value parameters is not part of the function type, so this still
  // overrides the interface method. Filters are not recorded, so a double deciding which requests
  // reach its handlers must keep its own list.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR,
                                                          const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    return E_NOTIMPL;
  }
  // Removing a filter fails whether or not it was added.
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR,
                                                             const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    return E_NOTIMPL;
  }
  // Close requests from script never reach the caller.
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  // ICoreWebView2_2
  HRESULT STDMETHODCALLTYPE add_WebResourceResponseReceived(ICoreWebView2WebResourceResponseReceivedEventHandler*,
                                                            EventRegistrationToken*) override {
    // The response-received handler is not stored.
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceResponseReceived(EventRegistrationToken) override { return E_NOTIMPL; }
  // The request object is neither read nor AddRef'd.
  HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest*) override {
    return E_NOTIMPL;
  }
  // Without this handler stored, DOM-ready logic never runs.
  HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(ICoreWebView2DOMContentLoadedEventHandler*,
                                                 EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(EventRegistrationToken) override { return E_NOTIMPL; }
  // No cookie manager is returned.
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager**) override { return E_NOTIMPL; }
  // A double can return its environment double here, AddRef'd, to link the webview back to its
  // environment.
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment**) override { return E_NOTIMPL; }
  // ICoreWebView2_3
  HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler*) override { return E_NOTIMPL; }
  // Resume fails just as TrySuspend does, so suspend state can only be modelled by overriding
  // these methods together with get_IsSuspended.
  HRESULT STDMETHODCALLTYPE Resume() override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL*) override { return E_NOTIMPL; }
  // The host name, folder and access kind are ignored, so no mapping exists for a later Clear call
  // to remove.
  HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(LPCWSTR, LPCWSTR,
                                                              COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND) override {
    return E_NOTIMPL;
  }
  // Clearing fails even for a host name that was passed to the Set method above.
  HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR) override { return E_NOTIMPL; }
  // ICoreWebView2_4
  HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameCreatedEventHandler*, EventRegistrationToken*) override {
    // The frame-created handler is dropped.
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken) override { return E_NOTIMPL; }
  // A double raising download events would use argument objects derived from
  // StubICoreWebView2DownloadStartingEventArgs.
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler*,
                                                 EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken) override { return E_NOTIMPL; }
  // ICoreWebView2_5
  HRESULT STDMETHODCALLTYPE add_ClientCertificateRequested(ICoreWebView2ClientCertificateRequestedEventHandler*,
                                                           EventRegistrationToken*) override {
    // The client-certificate handler is discarded.
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ClientCertificateRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  // ICoreWebView2_6
  HRESULT STDMETHODCALLTYPE OpenTaskManagerWindow() override { return E_NOTIMPL; }
  // ICoreWebView2_7
  HRESULT STDMETHODCALLTYPE PrintToPdf(LPCWSTR, ICoreWebView2PrintSettings*,
                                       ICoreWebView2PrintToPdfCompletedHandler*) override {
    // No file is written, and the completion handler is never called.
    return E_NOTIMPL;
  }
  // ICoreWebView2_8
  HRESULT STDMETHODCALLTYPE add_IsMutedChanged(ICoreWebView2IsMutedChangedEventHandler*,
                                               EventRegistrationToken*) override {
    // The mute change handler is not kept.
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_IsMutedChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_IsMuted(BOOL*) override { return E_NOTIMPL; }
  // The mute state is not stored.
  HRESULT STDMETHODCALLTYPE put_IsMuted(BOOL) override { return E_NOTIMPL; }
  // The audio-playing change handler is dropped.
  HRESULT STDMETHODCALLTYPE add_IsDocumentPlayingAudioChanged(ICoreWebView2IsDocumentPlayingAudioChangedEventHandler*,
                                                              EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_IsDocumentPlayingAudioChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsDocumentPlayingAudio(BOOL*) override { return E_NOTIMPL; }
  // ICoreWebView2_9
  HRESULT STDMETHODCALLTYPE add_IsDefaultDownloadDialogOpenChanged(
      ICoreWebView2IsDefaultDownloadDialogOpenChangedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_IsDefaultDownloadDialogOpenChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_IsDefaultDownloadDialogOpen(BOOL*) override { return E_NOTIMPL; }
  // Opening and closing the dialog change no state, so IsDefaultDownloadDialogOpen cannot track
  // them.
  HRESULT STDMETHODCALLTYPE OpenDefaultDownloadDialog() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CloseDefaultDownloadDialog() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  get_DefaultDownloadDialogCornerAlignment(COREWEBVIEW2_DEFAULT_DOWNLOAD_DIALOG_CORNER_ALIGNMENT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  put_DefaultDownloadDialogCornerAlignment(COREWEBVIEW2_DEFAULT_DOWNLOAD_DIALOG_CORNER_ALIGNMENT) override {
    return E_NOTIMPL;
  }
  // The POINT out parameter is not filled.
  HRESULT STDMETHODCALLTYPE get_DefaultDownloadDialogMargin(POINT*) override { return E_NOTIMPL; }
  // The margin arrives by value and is discarded.
  HRESULT STDMETHODCALLTYPE put_DefaultDownloadDialogMargin(POINT) override { return E_NOTIMPL; }
  // ICoreWebView2_10
  HRESULT STDMETHODCALLTYPE add_BasicAuthenticationRequested(ICoreWebView2BasicAuthenticationRequestedEventHandler*,
                                                             EventRegistrationToken*) override {
    // The basic-authentication handler is not kept.
    return E_NOTIMPL;
  }
  // Removal fails for any token.
  HRESULT STDMETHODCALLTYPE remove_BasicAuthenticationRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  // ICoreWebView2_11
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethodForSession(
      LPCWSTR, LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    // The session identifier is ignored along with the method and parameters, and the completion
    // handler is not called.
    return E_NOTIMPL;
  }
  // The context-menu handler is dropped.
  HRESULT STDMETHODCALLTYPE add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ContextMenuRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  // ICoreWebView2_12
  HRESULT STDMETHODCALLTYPE add_StatusBarTextChanged(ICoreWebView2StatusBarTextChangedEventHandler*,
                                                     EventRegistrationToken*) override {
    // The status-bar handler is not retained.
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_StatusBarTextChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  // No string is allocated.
  HRESULT STDMETHODCALLTYPE get_StatusBarText(LPWSTR*) override { return E_NOTIMPL; }
  // ICoreWebView2_13
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile**) override { return E_NOTIMPL; }
  // ICoreWebView2_14
  HRESULT STDMETHODCALLTYPE add_ServerCertificateErrorDetected(ICoreWebView2ServerCertificateErrorDetectedEventHandler*,
                                                               EventRegistrationToken*) override {
    // The certificate-error handler is discarded.
    return E_NOTIMPL;
  }
  // Removal fails for any token.
  HRESULT STDMETHODCALLTYPE remove_ServerCertificateErrorDetected(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  ClearServerCertificateErrorActions(ICoreWebView2ClearServerCertificateErrorActionsCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_15
  HRESULT STDMETHODCALLTYPE add_FaviconChanged(ICoreWebView2FaviconChangedEventHandler*,
                                               EventRegistrationToken*) override {
    // The favicon handler is not kept.
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FaviconChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  // No URI string is allocated.
  HRESULT STDMETHODCALLTYPE get_FaviconUri(LPWSTR*) override { return E_NOTIMPL; }
  // The image format is ignored, and the completion handler is never called.
  HRESULT STDMETHODCALLTYPE GetFavicon(COREWEBVIEW2_FAVICON_IMAGE_FORMAT,
                                       ICoreWebView2GetFaviconCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_16
  HRESULT STDMETHODCALLTYPE Print(ICoreWebView2PrintSettings*, ICoreWebView2PrintCompletedHandler*) override {
    // The print settings are not read, and the handler is not invoked.
    return E_NOTIMPL;
  }
  // No dialog is shown.
  HRESULT STDMETHODCALLTYPE ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND) override { return E_NOTIMPL; }
  // No stream is produced, and the handler is not called.
  HRESULT STDMETHODCALLTYPE PrintToPdfStream(ICoreWebView2PrintSettings*,
                                             ICoreWebView2PrintToPdfStreamCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_17
  HRESULT STDMETHODCALLTYPE PostSharedBufferToScript(ICoreWebView2SharedBuffer*, COREWEBVIEW2_SHARED_BUFFER_ACCESS,
                                                     LPCWSTR) override {
    // The shared buffer is not AddRef'd or kept, and the additional-data string is ignored.
    return E_NOTIMPL;
  }
  // ICoreWebView2_18
  HRESULT STDMETHODCALLTYPE add_LaunchingExternalUriScheme(ICoreWebView2LaunchingExternalUriSchemeEventHandler*,
                                                           EventRegistrationToken*) override {
    // External-scheme launches cannot be simulated unless a double stores this handler. It would
    // pass an argument object derived from StubICoreWebView2LaunchingExternalUriSchemeEventArgs.
    return E_NOTIMPL;
  }
  // Removal fails for any token.
  HRESULT STDMETHODCALLTYPE remove_LaunchingExternalUriScheme(EventRegistrationToken) override { return E_NOTIMPL; }
  // ICoreWebView2_19
  HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL*) override {
    // The enum out parameter is not written.
    return E_NOTIMPL;
  }
  // The memory target level is not recorded.
  HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_20
  HRESULT STDMETHODCALLTYPE get_FrameId(UINT32*) override { return E_NOTIMPL; }
  // ICoreWebView2_21
  HRESULT STDMETHODCALLTYPE ExecuteScriptWithResult(LPCWSTR,
                                                    ICoreWebView2ExecuteScriptWithResultCompletedHandler*) override {
    // The script is not run, and the result handler is never called.
    return E_NOTIMPL;
  }
  // ICoreWebView2_22
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) override {
    // The request-source kinds are ignored, just as the older filter methods ignore their
    // arguments.
    return E_NOTIMPL;
  }
  // Removal fails whether or not a matching filter was added.
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) override {
    return E_NOTIMPL;
  }
};

// Every setting here is a BOOL pair with no backing storage. A double returned from get_Settings
// that tests round-trips needs one stored flag per pair it overrides.
class StubICoreWebView2Settings : public ICoreWebView2Settings {
 public:
  virtual ~StubICoreWebView2Settings() = default;
  // ICoreWebView2Settings
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
  // The value is dropped, so get_IsScriptEnabled cannot reflect it.
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return E_NOTIMPL; }
  // The setting is not stored.
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return E_NOTIMPL; }
  // The setting is not stored.
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return E_NOTIMPL; }
  // The setting is not stored.
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override { return E_NOTIMPL; }
  // The setting is not stored.
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) override { return E_NOTIMPL; }
  // The setting is not stored, so the getter above cannot report it.
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) override { return E_NOTIMPL; }
};

// This stub is the base for message arguments passed to a stored WebMessageReceived handler. Its
// second level adds access to extra objects through StubICoreWebView2ObjectCollectionView.
class StubICoreWebView2WebMessageReceivedEventArgs2 : public ICoreWebView2WebMessageReceivedEventArgs2 {
 public:
  virtual ~StubICoreWebView2WebMessageReceivedEventArgs2() = default;
  // ICoreWebView2WebMessageReceivedEventArgs
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { return E_NOTIMPL; }
  // No JSON string is allocated. A double returns a CoTaskMemAlloc copy.
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }
  // This read fails in the same way regardless of message kind, so a test cannot tell a string
  // message from a non-string one unless a double overrides it.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR*) override { return E_NOTIMPL; }
  // ICoreWebView2WebMessageReceivedEventArgs2
  HRESULT STDMETHODCALLTYPE get_AdditionalObjects(ICoreWebView2ObjectCollectionView**) override { return E_NOTIMPL; }
};

// A double returned from get_AdditionalObjects derives from this stub. Its items can be
// StubICoreWebView2File doubles.
class StubICoreWebView2ObjectCollectionView : public ICoreWebView2ObjectCollectionView {
 public:
  virtual ~StubICoreWebView2ObjectCollectionView() = default;
  // ICoreWebView2ObjectCollectionView
  HRESULT STDMETHODCALLTYPE get_Count(UINT32*) override { return E_NOTIMPL; }
  // The index is not range-checked. A double should keep it consistent with get_Count: when the
  // count is 2, only indices 0 and 1 are valid.
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32, IUnknown**) override { return E_NOTIMPL; }
};

// Its only member is get_Path, which fails. A double supplies a CoTaskMemAlloc path string.
class StubICoreWebView2File : public ICoreWebView2File {
 public:
  virtual ~StubICoreWebView2File() = default;
  // ICoreWebView2File
  HRESULT STDMETHODCALLTYPE get_Path(LPWSTR*) override { return E_NOTIMPL; }
};

// Navigation-starting argument doubles derive from this.
class StubICoreWebView2NavigationStartingEventArgs : public ICoreWebView2NavigationStartingEventArgs {
 public:
  virtual ~StubICoreWebView2NavigationStartingEventArgs() = default;
  // ICoreWebView2NavigationStartingEventArgs
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) override { return E_NOTIMPL; }
  // No headers object is returned.
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
  // Cancel is not stored, so this getter cannot report what put_Cancel received.
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) override { return E_NOTIMPL; }
  // A double usually records this value so a test can assert whether the handler under test
  // cancelled the navigation.
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL) override { return E_NOTIMPL; }
  // The UINT64 out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64*) override { return E_NOTIMPL; }
};

// A double based on this class is passed to a stored NewWindowRequested handler.
class StubICoreWebView2NewWindowRequestedEventArgs : public ICoreWebView2NewWindowRequestedEventArgs {
 public:
  virtual ~StubICoreWebView2NewWindowRequestedEventArgs() = default;
  // ICoreWebView2NewWindowRequestedEventArgs
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) override { return E_NOTIMPL; }
  // The new window pointer is not AddRef'd or kept.
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
  // Nothing is returned.
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
  // The Handled flag is dropped, so a test observing it must override this method.
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL*) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) override { return E_NOTIMPL; }
  // No deferral is returned. A double can return one derived from StubICoreWebView2Deferral to
  // observe completion.
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  // No features object is returned.
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }
};

// Permission argument doubles derive from this class.
class StubICoreWebView2PermissionRequestedEventArgs : public ICoreWebView2PermissionRequestedEventArgs {
 public:
  virtual ~StubICoreWebView2PermissionRequestedEventArgs() = default;
  // ICoreWebView2PermissionRequestedEventArgs
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) override { return E_NOTIMPL; }
  // The kind out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND*) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) override { return E_NOTIMPL; }
  // The state is not stored, so this getter cannot reflect put_State.
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE*) override { return E_NOTIMPL; }
  // A double records the state so a test can check the decision made by the handler under test.
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE) override { return E_NOTIMPL; }
  // No deferral is returned.
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
};

// This class underlies the argument objects for a stored WebResourceRequested handler.
class StubICoreWebView2WebResourceRequestedEventArgs : public ICoreWebView2WebResourceRequestedEventArgs {
 public:
  virtual ~StubICoreWebView2WebResourceRequestedEventArgs() = default;
  // ICoreWebView2WebResourceRequestedEventArgs
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest**) override { return E_NOTIMPL; }
  // No response is returned, so the getter never reflects what put_Response received.
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) override { return E_NOTIMPL; }
  // The response is not AddRef'd or kept. A double capturing it must AddRef what it stores.
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse*) override { return E_NOTIMPL; }
  // No deferral is returned.
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  // The context out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT*) override { return E_NOTIMPL; }
};

// GetDeferral doubles across these argument stubs can return a double derived from this class.
// Overriding Complete lets a test see when a deferred event finishes.
class StubICoreWebView2Deferral : public ICoreWebView2Deferral {
 public:
  virtual ~StubICoreWebView2Deferral() = default;
  // ICoreWebView2Deferral
  HRESULT STDMETHODCALLTYPE Complete() override { return E_NOTIMPL; }
};

// Request objects returned from get_Request derive from this class.
class StubICoreWebView2WebResourceRequest : public ICoreWebView2WebResourceRequest {
 public:
  virtual ~StubICoreWebView2WebResourceRequest() = default;
  // ICoreWebView2WebResourceRequest
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) override { return E_NOTIMPL; }
  // The URI is not copied.
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  // No method string is allocated.
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR*) override { return E_NOTIMPL; }
  // The method string is not stored.
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  // No stream is returned.
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
  // The stream is not AddRef'd or kept.
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  // No headers object is returned.
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
};

// A double derived from this class can capture what put_Response receives.
class StubICoreWebView2WebResourceResponse : public ICoreWebView2WebResourceResponse {
 public:
  virtual ~StubICoreWebView2WebResourceResponse() = default;
  // ICoreWebView2WebResourceResponse
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
  // The stream is not AddRef'd or kept.
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  // No headers object is returned.
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override { return E_NOTIMPL; }
  // The int out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_StatusCode(int*) override { return E_NOTIMPL; }
  // The status code, such as 404, is dropped, so get_StatusCode cannot return it.
  HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
  // No string is allocated.
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR*) override { return E_NOTIMPL; }
  // The reason phrase is not copied.
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }
};

// Argument doubles for external-scheme launches derive from this class.
class StubICoreWebView2LaunchingExternalUriSchemeEventArgs : public ICoreWebView2LaunchingExternalUriSchemeEventArgs {
 public:
  virtual ~StubICoreWebView2LaunchingExternalUriSchemeEventArgs() = default;
  // ICoreWebView2LaunchingExternalUriSchemeEventArgs
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) override { return E_NOTIMPL; }
  // No origin string is allocated.
  HRESULT STDMETHODCALLTYPE get_InitiatingOrigin(LPWSTR*) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) override { return E_NOTIMPL; }
  // Cancel is not stored, so this getter cannot reflect put_Cancel.
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) override { return E_NOTIMPL; }
  // A double records this value so a test can see whether the launch was cancelled.
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL) override { return E_NOTIMPL; }
  // No deferral is returned.
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
};

// Download argument doubles derive from this class.
class StubICoreWebView2DownloadStartingEventArgs : public ICoreWebView2DownloadStartingEventArgs {
 public:
  virtual ~StubICoreWebView2DownloadStartingEventArgs() = default;
  // ICoreWebView2DownloadStartingEventArgs
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation**) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) override { return E_NOTIMPL; }
  // The cancel request is dropped.
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL) override { return E_NOTIMPL; }
  // No path string is allocated.
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR*) override { return E_NOTIMPL; }
  // The path is not copied, so get_ResultFilePath cannot report it.
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR) override { return E_NOTIMPL; }
  // The BOOL out parameter is not written.
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL*) override { return E_NOTIMPL; }
  // The Handled flag is dropped, so a double records it if a test must check it.
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL) override { return E_NOTIMPL; }
  // No deferral is returned.
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
};

}  // namespace webshell::webview2::testing
