/*
 * Builds and drives the floating stop bar. cua_set_floating_bar either hides an existing bar,
 * re-texts and shows it through a script call, or on first need builds the page with
 * stop_bar_page, wraps it in a percent-encoded data URL and creates a borderless, transparent,
 * always-on-top window placed by stop_bar_x. Both texts pass through script_literal first, so the
 * same escaped literal fits the page's first script and every later eval. The bar is found again
 * by its label on each call; no other state is kept.
 */
#include "computer_use.hpp"

#include <vk/url.hpp>

#include <algorithm>

namespace vorkel::computer_use {

std::string script_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so bytes from 0x80 up compare as 128 to 255 rather than as negatives, which keeps
    // them out of the c < 0x20 branch.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // Line and paragraph separators end a script line in older engines.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the two continuation bytes already covered by the escape.
          i += 2;
        } else {
          // Other bytes, including the rest of any UTF-8 sequence, are copied raw; the page
          // declares utf-8.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Everything outside the unreserved set is escaped, including "%" itself and each byte of a UTF-8
// sequence, so é (C3 A9) becomes %C3%A9.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte yields at most three characters, so this one reservation covers any input.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// The literals are pasted verbatim between the parentheses of __updateCuaBar, so callers pass
// script_literal output; the function is kept on window so later eval calls can re-text the bar.
// The click handler emits the stop event only when window.__ZYR__ and its event.emit exist.
std::string stop_bar_page(std::string_view message_literal, std::string_view label_literal) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
      "html,body{margin:0;padding:0;background:transparent;overflow:hidden;"
      "font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif;user-select:none;-webkit-user-select:none;}"
      ".pill{display:flex;align-items:center;gap:10px;height:36px;padding:0 12px;border-radius:999px;"
      "background:rgba(24,24,27,0.92);color:#fafafa;border:1px solid rgba(255,255,255,0.14);"
      "box-shadow:0 6px 20px rgba(0,0,0,0.28);font-size:12px;}"
      ".dot{width:8px;height:8px;border-radius:50%;background:#22c55e;flex-shrink:0;}"
      ".msg{flex:1;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;}"
      "button{border:none;border-radius:999px;background:#ef4444;color:#fff;padding:4px 10px;font-size:12px;"
      "font-weight:600;cursor:pointer;}"
      "button:hover{background:#dc2626;}"
      "</style></head><body>"
      "<div class=\"pill\"><span class=\"dot\"></span><span class=\"msg\" id=\"m\"></span><button id=\"b\"></button></div>"
      "<script>"
      "window.__updateCuaBar=function(message,label){"
      "document.getElementById(\"m\").textContent=message;document.getElementById(\"b\").textContent=label;};"
      "window.__updateCuaBar(";
  // Message first, then label, matching the function's (message, label) parameters.
  page.append(message_literal);
  page.append(", ");
  page.append(label_literal);
  page.append(
      ");"
      "document.getElementById(\"b\").addEventListener(\"click\",function(){"
      "var api=window.__ZYR__;"
      "if(api&&api.event&&api.event.emit){api.event.emit(\"cua:stop-sharing\",null);}"
      "});"
      "</script></body></html>");
  return page;
}

// Converts physical width to logical units, then centres: 1920 at scale 1.5 is 1280, minus 340 is
// 940, halved is 470. A 300-wide monitor at scale 1 gives -20, clamped to 0.
double stop_bar_x(double monitor_width_physical, double scale_factor) {
  return std::max(0.0, (monitor_width_physical / scale_factor - kBarWidth) / 2);
}

CommandResult cua_set_floating_bar(webshell::AppHandle app, bool visible, std::uint32_t shared_count,
                                   std::optional<std::string> stop_label, std::optional<std::string> status_label) {
  // The window itself is the only record of whether the bar was already built.
  auto bar = app->get_window(std::string(kStopBarLabel));
  // Hiding needs no texts, so this returns before any escaping; with no bar nothing happens.
  if (!visible || shared_count == 0) {
    // A hide error is dropped; the command still answers null.
    if (bar) (void)bar->hide();
    co_return nullptr;
  }
  // Defaults apply only to absent labels; an empty string stays empty.
  const std::string message = script_literal(status_label ? *status_label : std::string(kDefaultStatus));
  const std::string label = script_literal(stop_label ? *stop_label : std::string(kDefaultStopLabel));

  if (bar) {
    if (auto view = bar->webview()) {
      (void)view->eval("window.__updateCuaBar && window.__updateCuaBar(" + message + ", " + label + ");");
    }
    (void)bar->show();
    co_return nullptr;
  }

  // The whole page is percent-encoded so characters such as "#", "%" and spaces survive inside the
  // data URL.
  const std::string url = "data:text/html;charset=utf-8," + percent_encode(stop_bar_page(message, label));
  // A parse failure becomes the command's error and no window is created.
  VK_CO_TRY_ASSIGN(const vk::url::Url parsed, vk::url::parse(url));

  webshell::WindowConfig config;
  config.label = std::string(kStopBarLabel);
  config.url = webshell::WebviewUrl::data(parsed.href());
  config.title = "Vorkel Computer Use";
  config.width = kBarWidth;
  config.height = kBarHeight;
  config.decorations = false;
  config.resizable = false;
  config.transparent = true;
  config.always_on_top = true;
  config.skip_taskbar = true;
  config.focused = false;
  config.visible = true;
  // A position is set only when the monitor query succeeds and a primary monitor exists; otherwise
  // the window gets no explicit position.
  if (auto primary = app->primary_monitor(); primary && *primary) {
    const auto& m = **primary;
    config.position = webshell::LogicalPosition{stop_bar_x(m.size.width, m.scale_factor), kBarTop};
  }
  // A creation error is returned as the command's error.
  VK_CO_TRY(app->create_window(config));
  co_return nullptr;
}

}  // namespace vorkel::computer_use
