#include "popup.hpp"

namespace vorkel::tray_menu {

// Served unchanged for every request of the popup's scheme. Choices navigate to
// vorkel-tray://action/<name>; the shell fills the texts through window.__updateTrayMenu.
std::string_view tray_menu_page() {
  // The raw literal ends at the first `)HTML"`, so that sequence must never appear inside the
  // page. Because the view is static constexpr over a literal, it points at storage that lives for
  // the whole program, and returning it never dangles. The page's last statement applies
  // window.__pendingTrayPayload if it is already set. This covers a payload script that ran before
  // this script defined __updateTrayMenu: its `__updateTrayMenu &&` guard skipped the call, but
  // the stored payload is still used at load.
  static constexpr std::string_view kPage = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
  :root {
    --bg: #ffffff;
    --border: rgba(15, 23, 42, 0.09);
    --text: #0f172a;
    --muted: #64748b;
    --hover: rgba(15, 23, 42, 0.055);
    --divider: rgba(15, 23, 42, 0.08);
    --pill-bg: rgba(16, 185, 129, 0.10);
    --pill-text: #047857;
    --pill-bg-bg: rgba(100, 116, 139, 0.10);
    --pill-text-bg: #475569;
    --danger: #dc2626;
    --danger-hover: rgba(220, 38, 38, 0.08);
  }
  @media (prefers-color-scheme: dark) {
    :root {
      --bg: #1e2024;
      --border: rgba(255, 255, 255, 0.11);
      --text: #f1f5f9;
      --muted: #94a3b8;
      --hover: rgba(255, 255, 255, 0.075);
      --divider: rgba(255, 255, 255, 0.09);
      --pill-bg: rgba(16, 185, 129, 0.16);
      --pill-text: #34d399;
      --pill-bg-bg: rgba(148, 163, 184, 0.14);
      --pill-text-bg: #cbd5e1;
      --danger: #f87171;
      --danger-hover: rgba(248, 113, 113, 0.12);
    }
  }
  * { box-sizing: border-box; user-select: none; -webkit-user-select: none; }
  html, body {
    width: 100%; height: 100%; margin: 0; padding: 0; overflow: hidden; background: var(--bg);
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif;
  }
  .card {
    width: 100%; height: 100%; background: var(--bg); border: 1px solid var(--border);
    border-radius: 10px; padding: 6px; color: var(--text);
  }
  .header {
    display: flex; align-items: center; justify-content: space-between;
    padding: 6px 8px 8px; border-bottom: 1px solid var(--divider); margin-bottom: 4px;
  }
  .brand { display: flex; align-items: center; gap: 8px; }
  .logo {
    width: 22px; height: 22px; border-radius: 6px; display: flex; align-items: center; justify-content: center;
    background: linear-gradient(135deg, #f43f5e, #e11d48);
  }
  .logo svg { width: 13px; height: 13px; }
  .name { font-size: 13px; font-weight: 600; letter-spacing: -0.01em; }
  .pill {
    display: inline-flex; align-items: center; gap: 5px; padding: 2px 7px; border-radius: 999px;
    font-size: 10.5px; font-weight: 500; background: var(--pill-bg); color: var(--pill-text);
  }
  .pill.hidden-mode { background: var(--pill-bg-bg); color: var(--pill-text-bg); }
  .dot { width: 5px; height: 5px; border-radius: 50%; background: currentColor; }
  .group { display: flex; flex-direction: column; gap: 2px; }
  .separator { height: 1px; background: var(--divider); margin: 5px 6px; }
  .item {
    width: 100%; border: none; background: transparent; display: flex; align-items: center;
    justify-content: space-between; padding: 7px 9px; border-radius: 7px; font-size: 12.5px;
    font-weight: 400; font-family: inherit; color: var(--text); cursor: pointer; outline: none;
    transition: background 0.1s ease, color 0.1s ease;
  }
  .item:hover, .item:focus { background: var(--hover); }
  .item .left { display: flex; align-items: center; gap: 9px; }
  .item svg { width: 15px; height: 15px; color: var(--muted); }
  .item:hover svg { color: var(--text); }
  .hint { font-size: 10.5px; color: var(--muted); }
  .item.danger, .item.danger svg { color: var(--danger); }
  .item.danger:hover, .item.danger:focus { background: var(--danger-hover); }
</style>
</head>
<body>
<div class="card" role="menu" aria-label="Vorkel Tray Menu">
  <div class="header">
    <div class="brand">
      <div class="logo"><svg viewBox="0 0 24 24" fill="none" stroke="#ffffff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"><path d="M5 5l7 14 7-14"/></svg></div>
      <span class="name">Vorkel</span>
    </div>
    <span class="pill" id="statusPill"><span class="dot"></span><span id="statusText">运行中</span></span>
  </div>
  <div class="group">
    <button class="item" role="menuitem" type="button" data-action="toggle" id="btnToggle">
      <span class="left"><svg id="iconToggle" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 9h18"/></svg><span id="labelToggle">隐藏窗口</span></span>
      <span class="hint" id="hintToggle">左键</span>
    </button>
    <button class="item" role="menuitem" type="button" data-action="settings">
      <span class="left"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M2 12h3M19 12h3M4.9 19.1L7 17M17 7l2.1-2.1"/></svg><span id="labelSettings">设置</span></span>
    </button>
  </div>
  <div class="separator" role="separator"></div>
  <div class="group">
    <button class="item" role="menuitem" type="button" data-action="restart">
      <span class="left"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M21 12a9 9 0 1 1-3-6.7"/><path d="M21 3v6h-6"/></svg><span id="labelRestart">重启 Vorkel</span></span>
    </button>
    <button class="item danger" role="menuitem" type="button" data-action="quit">
      <span class="left"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M12 2v10"/><path d="M18.4 6.6a9 9 0 1 1-12.8 0"/></svg><span id="labelQuit">退出 Vorkel</span></span>
    </button>
  </div>
</div>
<script>
(function () {
  function choose(action) {
    window.location.href = "vorkel-tray://action/" + action;
  }
  var buttons = Array.prototype.slice.call(document.querySelectorAll("button[data-action]"));
  buttons.forEach(function (button) {
    button.addEventListener("click", function () { choose(button.getAttribute("data-action")); });
  });
  window.addEventListener("keydown", function (event) {
    var index = buttons.indexOf(document.activeElement);
    if (event.key === "Escape") {
      event.preventDefault();
      choose("dismiss");
    } else if (event.key === "ArrowDown") {
      event.preventDefault();
      buttons[index < 0 ? 0 : (index + 1) % buttons.length].focus();
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      buttons[index < 0 ? buttons.length - 1 : (index - 1 + buttons.length) % buttons.length].focus();
    }
  });
  function setText(id, value) {
    document.getElementById(id).textContent = value ? String(value) : "";
  }
  // Called at every show: each show starts with no entry focused, so the first ArrowDown picks the first.
  window.__updateTrayMenu = function (payload) {
    if (buttons.indexOf(document.activeElement) >= 0) document.activeElement.blur();
    if (!payload) return;
    setText("labelToggle", payload.toggleLabel);
    setText("hintToggle", payload.toggleHint);
    setText("labelSettings", payload.settingsLabel);
    setText("labelRestart", payload.restartLabel);
    setText("labelQuit", payload.quitLabel);
    var pill = document.getElementById("statusPill");
    if (payload.shown === true) {
      pill.classList.remove("hidden-mode");
      setText("statusText", payload.statusActive || "运行中");
    } else {
      pill.classList.add("hidden-mode");
      setText("statusText", payload.statusTray || "后台运行");
    }
  };
  if (window.__pendingTrayPayload) window.__updateTrayMenu(window.__pendingTrayPayload);
})();
</script>
</body>
</html>
)HTML";
  // Key handling in the page works over the four buttons, in DOM order. ArrowDown moves from index
  // i to (i+1)%4, so from the last button (3) it goes to 0. ArrowUp moves to (i-1+4)%4, so from 0
  // it goes to 3. With nothing focused (index -1), ArrowDown picks the first button and ArrowUp
  // the last. Escape navigates to "dismiss". In __updateTrayMenu, setText turns any falsy value
  // into empty text. The pill is green only when `shown` is exactly true; anything else selects
  // the grey style.
  return kPage;
}

}  // namespace vorkel::tray_menu
