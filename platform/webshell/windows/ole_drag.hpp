// The operating system's drag of one prepared file on Windows: an OLE data object that offers the file
// as CF_HDROP in global memory, a drop source that ends the drag on Escape or the left button's
// release, and the drag itself, run on the thread of the window that received the button press (the
// system's modal drag loop runs that thread's messages; OLE needs a single-threaded apartment there).
//
// Both COM objects answer IUnknown, their own interface, IInspectable, IAgileObject and IMarshal (the
// free-threaded marshaler); counts change atomically, so any thread may hold and release them.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <webshell/com.hpp>

#include <filesystem>
#include <vector>

namespace webshell::windows {

// The path as UTF-16 units followed by two zero units (the end of the name, the end of the list).
std::vector<wchar_t> file_list(const std::filesystem::path& path);

// What the drop source answers QueryContinueDrag: DRAGDROP_S_CANCEL after Escape, S_OK while the left
// button is down, DRAGDROP_S_DROP otherwise.
HRESULT drag_decision(BOOL escape_pressed, DWORD key_state);

// New objects, their first reference held.
Com<IDataObject> new_file_drag_data_object(std::vector<wchar_t> list);
Com<IDropSource> new_file_drag_drop_source();

// The system calls of a drag, replaced in tests: OLE's set-up on the thread, the drag, OLE's end.
struct DragCalls {
  HRESULT (*initialize)();
  HRESULT(WINAPI* drag)(IDataObject* data, IDropSource* source, DWORD allowed, DWORD* effect);
  void(WINAPI* uninitialize)();
};
DragCalls system_drag_calls();

// Runs the drag of `path` with the copy effect only on the calling thread, which is the window's;
// true when it ended in a drop. Blocks until the drag ends. Our references to the two objects are
// released before OLE's end on the thread; a drop target may hold them longer.
bool start_os_file_drag(const std::filesystem::path& path, const DragCalls& calls = system_drag_calls());

}  // namespace webshell::windows
