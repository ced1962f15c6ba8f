/*
 * Builds the script each page runs to call the program, and reads what that script sends back.
 * page_glue fills the placeholders of one JavaScript template with the call key, the channel code
 * for the web engine, the body URL and its size limits, the document-gone command and, optionally,
 * a link-click handler. Pages post calls over the channel or, when large, as numbered POST pieces
 * whose query read_body_piece checks. Replies go back wrapped by reply_envelope, and event_script
 * hands program events to the listeners the glue registered.
 */
#include <webshell/page_glue.hpp>

#include <webshell/ipc.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace webshell {
namespace {

// `__KEY__` is replaced by the call key as a JS string literal. The reply is a JSON envelope
// {"ok":bool,"v":result} / {"ok":false,"e":text} so that errors reach the page as plain texts.
// Each document names itself with a random name sent with every call ("f") and says when it goes
// (pagehide), so that its calls and what they made end with it. A frame of the top page's origin
// calls through the top frame's glue under its own name; a frame of another origin gets nothing.
constexpr const char* kGlue = R"JS((function () {
  'use strict';
  if (window.__ZYR__) return;
  var top = null;
  if (window.top !== window) {
    try { top = window.top.__ZYR_IPC__; } catch (e) { return; }
    if (!top || typeof top.send !== 'function') return;
  }
  var key = top ? null : __KEY__;
__CHANNEL__  var callbacks = new Map();
  // A large message goes as request bodies to the program's own scheme, which reads them off its main
  // thread; the channel would hand it over there as one string. Only from the program's own pages:
  // the scheme answers no other origin.
  // A frame's calls go through the top frame's glue, so the top frame posts its large ones too.
  var bodies = __BODIES__, post = window.fetch;
  if (top || !bodies || !post || bodies.indexOf(location.protocol + '//' + location.host + '/') !== 0) bodies = null;
  // In pieces, each posted once the one before it was answered, so that the engine never hands the
  // program more than a piece at once: the last piece's answer is the call's, a refused piece's ends it.
  function transmit(text, f) {
    if (!bodies || text.length < __BODY_UNITS__) return channel.postMessage(text);
    var transfer = randomName();
    function piece(n, at) {
      var end = Math.min(at + __PIECE_UNITS__, text.length), c = text.charCodeAt(end - 1);
      // Never between the halves of a surrogate pair, which would reach the program as two U+FFFD.
      if (end < text.length && c >= 0xd800 && c <= 0xdbff) end--;
      var last = end === text.length;
      var url = bodies + '?p=' + n + '&t=' + transfer + '&f=' + f + (last ? '&end=1' : '');
      return post.call(window, url, { method: 'POST', body: text.slice(at, end), cache: 'no-store' }).then(function (r) {
        return r.text();
      }).then(function (reply) {
        return last || !JSON.parse(reply).ok ? reply : piece(n + 1, end);
      });
    }
    return piece(0, 0);
  }
  var nextCallback = 1;

  function randomName() {
    var b = new Uint8Array(16);
    window.crypto.getRandomValues(b);
    return Array.prototype.map.call(b, function (x) { return (x + 256).toString(16).slice(1); }).join('');
  }
  var doc = randomName();
  var gone = false;

  function send(f, cmd, args) {
    if (!channel) return Promise.reject('The command channel is not available');
    var msg = { k: key, c: String(cmd), f: f };
    if (args instanceof ArrayBuffer) args = new Uint8Array(args);
    if (ArrayBuffer.isView(args)) {
      msg.b = Array.prototype.slice.call(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      msg.a = args === undefined ? {} : args;
    }
    return transmit(JSON.stringify(msg), f).then(function (reply) {
      var r = JSON.parse(reply);
      if (r.ok) return r.v;
      throw r.e;
    });
  }

  function leave(f) {
    if (channel) channel.postMessage(JSON.stringify({ k: key, c: '__GONE__', f: f }));
  }

  function invoke(cmd, args) {
    // A document that has gone is never answered: the program drops its calls.
    if (gone) return new Promise(function () {});
    if (args instanceof ArrayBuffer) args = new Uint8Array(args);
    return (top ? top.send : send)(doc, cmd, args);
  }

  window.addEventListener('pagehide', function () {
    if (gone) return;
    gone = true;
    (top ? top.gone : leave)(doc);
  });
  // Back from the page cache: a new document as far as the program knows.
  window.addEventListener('pageshow', function (e) {
    if (!e.persisted) return;
    doc = randomName();
    gone = false;
  });

  function listen(event, handler) {
    // A frame's listeners live in the top frame, where events are delivered.
    if (top) return top.listen(event, function (e) { if (!gone) handler(e); });
    var id = nextCallback++;
    callbacks.set(id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function (eventId) {
      return function () {
        callbacks.delete(id);
        return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
      };
    }, function (e) { callbacks.delete(id); throw e; });
  }

  function deliver(m) {
    m.handlers.forEach(function (id) {
      var h = callbacks.get(id);
      if (h) {
        try { h({ event: m.event, id: id, payload: m.payload }); } catch (e) { console.error(e); }
      }
    });
  }

  var api = {
    invoke: invoke,
    event: {
      listen: listen,
      once: function (event, handler) {
        var stop;
        var p = listen(event, function (e) { if (stop) stop(); handler(e); });
        p.then(function (u) { stop = u; });
        return p;
      },
      emit: function (event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); },
      emitTo: function (target, event, payload) {
        return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
      }
    }
  };

  // The plug-ins attach themselves in the order they were added to the shell: dialog, globalShortcut,
  // opener, updater.
  function dialogMessage(defaults) {
    return function (message, options) {
      var o = typeof options === 'string' ? { title: options } : (options || {});
      return invoke('plugin:dialog|message', {
        message: String(message), title: o.title, kind: o.kind,
        okButtonLabel: o.okLabel || defaults.ok, cancelButtonLabel: o.cancelLabel || defaults.cancel
      });
    };
  }
  api.dialog = {
    message: dialogMessage({}),
    ask: dialogMessage({ ok: 'Yes', cancel: 'No' }),
    confirm: dialogMessage({ ok: 'OK', cancel: 'Cancel' }),
    open: function (options) { return invoke('plugin:dialog|open', { options: options || {} }); },
    save: function (options) { return invoke('plugin:dialog|save', { options: options || {} }); }
  };
  api.globalShortcut = {
    register: function (shortcuts) {
      return invoke('plugin:global-shortcut|register', { shortcuts: [].concat(shortcuts) });
    },
    unregister: function (shortcuts) {
      return invoke('plugin:global-shortcut|unregister', { shortcuts: [].concat(shortcuts) });
    },
    unregisterAll: function () { return invoke('plugin:global-shortcut|unregister_all', {}); },
    isRegistered: function (shortcut) {
      return invoke('plugin:global-shortcut|is_registered', { shortcut: shortcut });
    }
  };
  api.opener = {
    openUrl: function (url, openWith) { return invoke('plugin:opener|open_url', { url: url, with: openWith }); },
    revealItemInDir: function (paths) {
      return invoke('plugin:opener|reveal_item_in_dir', { paths: [].concat(paths) });
    }
  };
  api.updater = {
    check: function () { return invoke('plugin:updater|check', {}); },
    download: function (rid) { return invoke('plugin:updater|download', { rid: rid }); },
    install: function (rid) { return invoke('plugin:updater|install', { rid: rid }); },
    downloadAndInstall: function (rid) { return invoke('plugin:updater|download_and_install', { rid: rid }); }
  };
  Object.defineProperty(window, '__ZYR__', { value: Object.freeze(api) });
  if (!top) {
    Object.defineProperty(window, '__ZYR_IPC__', {
      value: Object.freeze({ event: deliver, send: send, gone: leave, listen: listen })
    });
  }
__LINKS__})();
)JS";

// WebKit's script-message handler answers each message with the reply. Frames send through the top's.
constexpr const char* kWebKitChannel =
    "  var channel = !top && window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zyr;\n";

// WebView2 answers by posting a message to the top frame: the channel lives there only (frames send
// through it), and numbers its messages "<id>:<message>" so that each answer, posted back as
// "<id>:<reply>", finds its call. Drops are "drop:" and "leave:" messages.
constexpr const char* kWebView2Channel = R"JS(  var webview = !top && window.chrome && window.chrome.webview;
  var channel = webview ? (function () {
    var waiting = new Map();
    var nextMessage = 1;
    webview.addEventListener('message', function (e) {
      if (typeof e.data !== 'string') return;
      var colon = e.data.indexOf(':');
      var id = Number(e.data.slice(0, colon));
      var answer = waiting.get(id);
      if (colon < 1 || !answer) return;
      waiting.delete(id);
      answer(e.data.slice(colon + 1));
    });
    return {
      postMessage: function (text) {
        var id = nextMessage++;
        return new Promise(function (resolve) {
          waiting.set(id, resolve);
          webview.postMessage(id + ':' + text);
        });
      }
    };
  })() : null;
  // Files dropped on the page go to the program as paths (WebView2 hands the dropped File objects'
  // paths to the program only); the page itself never sees a drag.
  if (webview) ['dragenter', 'dragover', 'dragleave', 'drop'].forEach(function (type) {
    window.addEventListener(type, function (e) {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (type === 'dragover' && e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
      var r = window.devicePixelRatio || 1;
      if (type === 'drop') {
        var files = e.dataTransfer ? Array.prototype.slice.call(e.dataTransfer.files) : [];
        webview.postMessageWithAdditionalObjects(
          'drop:' + JSON.stringify({ k: key, x: e.clientX * r, y: e.clientY * r }), files);
      } else if (type === 'dragleave' && !e.relatedTarget) {
        webview.postMessage('leave:' + JSON.stringify({ k: key }));
      }
    }, true);
  });
)JS";

// External links go to the system: a primary click on a target=_blank link, or a Ctrl/Shift click.
// Runs late (bubbling on window) so that clicks the page handled are left alone.
constexpr const char* kLinkClicks = R"JS(
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href });
  });
)JS";

// Replaces only the first occurrence of `what`, and leaves `s` unchanged when it is absent; each
// placeholder appears once in kGlue, so one call per placeholder is enough.
void replace(std::string& s, const std::string& what, const std::string& with) {
  if (auto p = s.find(what); p != std::string::npos) s.replace(p, what.size(), with);
}

}  // namespace

std::string page_glue(const std::string& call_key, bool link_clicks, GlueChannel channel,
                      const std::string& bodies_url) {
  std::string s = kGlue;
  // An empty URL becomes the literal null, so the glue sets bodies to null and sends every message
  // over the channel. Otherwise the URL goes in as a quoted, escaped JS string, and the glue still
  // drops it unless it begins with the page's own protocol and host followed by '/'.
  replace(s, "__BODIES__", bodies_url.empty() ? "null" : nlohmann::json(bodies_url).dump());
  // Both limits count UTF-16 code units, because the glue compares them with text.length. A
  // message shorter than kBodyMessageUnits goes over the channel; a longer one goes in pieces of
  // kBodyPieceUnits units, or one unit fewer when a piece would end on a high surrogate.
  replace(s, "__BODY_UNITS__", std::to_string(kBodyMessageUnits));
  replace(s, "__PIECE_UNITS__", std::to_string(kBodyPieceUnits));
  // Inserted after `var key`, so the channel code can read `top` and `key`. In both versions
  // `channel` is falsy in a frame, which then sends through the top frame's glue.
  replace(s, "__CHANNEL__", channel == GlueChannel::WebView2 ? kWebView2Channel : kWebKitChannel);
  // A JSON dump yields a quoted, escaped string literal, so any character in the key stays inside
  // the string; only the top frame keeps the key, because frames set it to null.
  replace(s, "__KEY__", nlohmann::json(call_key).dump());
  // Inserted as is between the single quotes of the glue's leave message, with no escaping.
  replace(s, "__GONE__", std::string(kDocumentGoneCommand));
  // Placed at the end of the glue's function, where invoke is in scope; without link_clicks the
  // placeholder simply disappears and link clicks stay with the page.
  replace(s, "__LINKS__", link_clicks ? kLinkClicks : "");
  return s;
}

std::optional<BodyPiece> read_body_piece(std::string_view query) {
  // Each field in the glue's order, its value up to the next '&'.
  const auto field = [&](std::string_view name) -> std::optional<std::string_view> {
    // Each field must start exactly where the previous value ended; removing the name and then the
    // value moves the view on, so the next call sees the following '&'.
    if (!query.starts_with(name)) return std::nullopt;
    query.remove_prefix(name.size());
    // For the last field find returns npos, and substr then takes the rest of the query.
    const std::string_view value = query.substr(0, query.find('&'));
    query.remove_prefix(value.size());
    return value;
  };
  // The glue always sends p, t and f in this order, so no other order is accepted.
  const auto number = field("p=");
  const auto transfer = field("&t=");
  const auto document = field("&f=");
  if (!number || !transfer || !document) return std::nullopt;
  // Whatever follows the document name must be exactly "&end=1" or nothing; "&end=0" or an extra
  // field is refused.
  const bool last = query == "&end=1";
  if (!last && !query.empty()) return std::nullopt;
  // Twelve digits at most: more pieces than a message at the cap has bytes, and no overflow.
  if (number->empty() || number->size() > 12 || (number->size() > 1 && number->front() == '0')) return std::nullopt;
  BodyPiece piece{0, std::string(*transfer), std::string(*document), last};
  for (const char c : *number) {
    // Non-digits such as "1a" are caught here, after the length check; at most twelve digits stay
    // below 10^12, far under the uint64 limit.
    if (c < '0' || c > '9') return std::nullopt;
    piece.number = piece.number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // Exactly 32 lowercase hex digits, the form randomName gives its 16 random bytes; uppercase
  // digits are refused.
  if (piece.transfer.size() != 32 || !std::all_of(piece.transfer.begin(), piece.transfer.end(), hex))
    return std::nullopt;
  if (!valid_document_name(piece.document)) return std::nullopt;
  return piece;
}

std::string reply_envelope(bool ok, const std::string& text) {
  // A successful result is inserted as raw JSON only when it parses. Any other text reaches the
  // page as v:null, so it cannot break the envelope that the glue reads with JSON.parse.
  if (ok) return "{\"ok\":true,\"v\":" + (nlohmann::json::accept(text) ? text : std::string("null")) + "}";
  const nlohmann::json env = {{"ok", false}, {"e", text}};
  // Compact output with non-ASCII kept as is; invalid UTF-8 in the error text becomes U+FFFD
  // instead of making dump throw.
  return env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds a script that calls the glue's deliver. Where __ZYR_IPC__ is absent, as in a page without
// the glue or a frame, which never defines it, the script does nothing. deliver calls only the
// handler ids still in its callbacks map, so an id removed by unlisten is skipped, and a handler
// that throws is logged without stopping the others.
std::string event_script(const std::string& event, const std::string& payload_json,
                         const std::vector<std::uint32_t>& handlers) {
  // The payload is inserted as parsed JSON text; JSON is valid JavaScript since ES2019.
  return "window.__ZYR_IPC__&&window.__ZYR_IPC__.event({\"event\":" + nlohmann::json(event).dump() +
         ",\"payload\":" + payload_json + ",\"handlers\":" + nlohmann::json(handlers).dump() + "});";
}

}  // namespace webshell
