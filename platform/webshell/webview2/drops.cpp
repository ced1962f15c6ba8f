#include "view.hpp"

#include <vk/win32_text.hpp>

#include <nlohmann/json.hpp>

namespace webshell::webview2 {

// The glue's "drop:{...}" and "leave:{...}": files dropped on a program page, which only WebView2 can
// name, reach its window.
HRESULT ViewCore::on_drag(ICoreWebView2WebMessageReceivedEventArgs* args, std::wstring_view text, EngineHost& host) {
  const bool drop = text.starts_with(L"drop:");
  text.remove_prefix(drop ? 5 : 6);
  // The glue's few fields, its key first; anything longer or without the key is no drop of ours.
  const std::wstring keyed = wide("{\"k\":" + nlohmann::json(shared_->call_key).dump());
  if (text.size() > 256 || text.size() <= keyed.size() || !text.starts_with(keyed) ||
      (text[keyed.size()] != L',' && text[keyed.size()] != L'}'))
    return S_OK;
  const nlohmann::json fields = nlohmann::json::parse(vk::text::narrow(text), nullptr, false);
  if (!fields.is_object()) return S_OK;
  WindowEvent event;
  event.kind = drop ? WindowEvent::Kind::DragDrop : WindowEvent::Kind::DragLeave;
  if (drop) {
    const auto number = [&](const char* name) {
      auto it = fields.find(name);
      return it != fields.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    event.point = {number("x"), number("y")};
    Com<ICoreWebView2ObjectCollectionView> objects;
    auto args2 = Com<ICoreWebView2WebMessageReceivedEventArgs>(args).as<ICoreWebView2WebMessageReceivedEventArgs2>(
        IID_ICoreWebView2WebMessageReceivedEventArgs2);
    UINT32 count = 0;
    if (args2 && SUCCEEDED(args2->get_AdditionalObjects(objects.put())) && objects &&
        SUCCEEDED(objects->get_Count(&count))) {
      for (UINT32 i = 0; i < count; ++i) {
        Com<IUnknown> object;
        if (FAILED(objects->GetValueAtIndex(i, object.put())) || !object) continue;
        LPWSTR path = nullptr;
        if (auto file = object.as<ICoreWebView2File>(IID_ICoreWebView2File); file && SUCCEEDED(file->get_Path(&path)))
          if (std::wstring p = take_string(path); !p.empty()) event.paths.emplace_back(p);
      }
    }
    if (event.paths.empty()) return S_OK;
  }
  host.window_drag(config_.window_label, event);
  return S_OK;
}

}  // namespace webshell::webview2
