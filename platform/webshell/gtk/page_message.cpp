#include "page_message.hpp"

#include <webshell/ipc.hpp>

namespace webshell::gtk {
namespace {

// Run in the message's own JavaScript context, so that nothing is converted before it is checked: the
// message's head (its first `head` units), and its size in bytes as UTF-8 (one to three a unit). The
// size is counted only when the length alone neither passes the cap nor keeps it under, from the first
// unit that is not ASCII, and the count stops once past the cap. [head, bytes, exact]: exact false
// when bytes is only a lower bound. `count` false: the head and the length alone.
constexpr const char* kMeasure = R"JS((function (s, head, cap, count) {
  var n = s.length, bytes = n, exact = false;
  if (count && n <= cap && 3 * n > cap) {
    exact = true;
    for (var i = s.search(/[^\0-\x7f]/); i >= 0 && i < n; i++) {
      var c = s.charCodeAt(i);
      if (c < 0x80) continue;
      bytes += c >= 0x800 && (c < 0xd800 || c > 0xdfff) ? 2 : 1;
      if (bytes > cap) { exact = false; break; }
    }
  }
  return [count ? '' : s.substring(0, head), bytes, exact];
}))JS";

}  // namespace

std::optional<Measured> measure_message(JSCContext* js, JSCValue* message, bool count) {
  std::optional<Measured> out;
  JSCValue* fn = jsc_context_evaluate(js, kMeasure, -1);
  JSCValue* r = fn && jsc_value_is_function(fn)
                    ? jsc_value_function_call(fn, JSC_TYPE_VALUE, message, G_TYPE_UINT, guint{kMessageHeadBytes},
                                              G_TYPE_DOUBLE, static_cast<double>(kMaxPageMessageBytes),
                                              G_TYPE_BOOLEAN, gboolean(count), G_TYPE_NONE)
                    : nullptr;
  if (r && jsc_value_is_array(r)) {
    JSCValue* head = jsc_value_object_get_property_at_index(r, 0);
    JSCValue* bytes = jsc_value_object_get_property_at_index(r, 1);
    JSCValue* exact = jsc_value_object_get_property_at_index(r, 2);
    if (head && jsc_value_is_string(head) && bytes && jsc_value_is_number(bytes)) {
      gchar* h = jsc_value_to_string(head);
      out = Measured{h ? h : "", static_cast<std::size_t>(jsc_value_to_double(bytes)),
                     exact && jsc_value_to_boolean(exact)};
      g_free(h);
    }
    for (JSCValue* v : {head, bytes, exact})
      if (v) g_object_unref(v);
  }
  if (r) g_object_unref(r);
  if (fn) g_object_unref(fn);
  jsc_context_clear_exception(js);
  return out;
}

}  // namespace webshell::gtk
