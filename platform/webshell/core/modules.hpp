// The module commands the shell serves, each declared once: module, name, its arguments' keys and
// its body. The body's own parameter types after the call give the arguments' kinds (ArgRead reads
// each), so a key without a parameter, a parameter without a key, or a type nothing reads does not
// compile; check_module_commands finds what a compiler cannot (a name or key twice, a missing body).
// Commands this platform has no piece for (the mobile- or macOS-only ones) answer "Command <name> is
// not supported on this platform"; those of plug-ins the shell does not carry, "... by this shell".
#pragma once

#include <webshell/app.hpp>
#include <webshell/args.hpp>
#include <webshell/body_traits.hpp>
#include <webshell/module_commands.hpp>

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace webshell {

// One call of a module command as its body sees it.
struct ModuleCall {
  App& app;
  const Call& call;
  const CallArgs& args;  // the call's arguments, for what a body reads past its typed ones
};

// ---- argument kinds -------------------------------------------------------------------------------

// How an argument of type T is read from the call; types without one cannot be parameters.
template <class T>
struct ArgRead;

template <>
struct ArgRead<std::string> {
  static vk::Result<std::string> read(const CallArgs& a, std::string_view key) { return a.text(key); }
};
template <>
struct ArgRead<std::optional<std::string>> {
  static vk::Result<std::optional<std::string>> read(const CallArgs& a, std::string_view key) {
    return a.optional_text(key);
  }
};
template <>
struct ArgRead<std::uint32_t> {
  static vk::Result<std::uint32_t> read(const CallArgs& a, std::string_view key) { return a.u32(key); }
};
template <>
struct ArgRead<bool> {
  static vk::Result<bool> read(const CallArgs& a, std::string_view key) { return a.flag(key); }
};
// Any JSON number.
template <>
struct ArgRead<double> {
  static vk::Result<double> read(const CallArgs& a, std::string_view key);
};
template <>
struct ArgRead<std::vector<std::string>> {
  static vk::Result<std::vector<std::string>> read(const CallArgs& a, std::string_view key);
};
// Bytes as a JSON array of numbers, read straight from the text: pixels run to tens of MiB.
template <>
struct ArgRead<std::vector<std::uint8_t>> {
  static vk::Result<std::vector<std::uint8_t>> read(const CallArgs& a, std::string_view key);
};
// A map of options, read as arguments of the same command; absent or null is an empty one.
template <>
struct ArgRead<CallArgs> {
  static vk::Result<CallArgs> read(const CallArgs& a, std::string_view key) { return a.options(key); }
};

template <class T>
concept ArgType = requires(const CallArgs& a, std::string_view key) {
  { ArgRead<T>::read(a, key) } -> std::same_as<vk::Result<T>>;
};

// ---- bodies ---------------------------------------------------------------------------------------

// A body as the channel runs it: it answers through the responder, once.
using ModuleBody = std::function<void(const ModuleCall&, const Responder&)>;

namespace detail {

template <class F>
using BodyTraits = webshell::BodyTraits<const ModuleCall&, F>;

template <class Params>
struct AllArgTypes;
template <class... P>
struct AllArgTypes<std::tuple<P...>> : std::bool_constant<(ArgType<P> && ...)> {};

// Reads the arguments in the keys' order (the first failure is the answer), then runs the body.
template <class F, class... P>
vk::Result<nlohmann::json> call_typed(const F& body, const ModuleCall& mc, std::span<const std::string_view> keys,
                                      std::tuple<P...>*) {
  std::tuple<std::optional<P>...> values;
  std::optional<vk::Error> failed;
  std::size_t next = 0;
  auto read = [&]<class T>(std::optional<T>& slot) {
    if (failed) return;
    auto r = ArgRead<T>::read(mc.args, keys[next++]);
    if (r) {
      slot.emplace(std::move(r.value()));
    } else {
      failed = r.failure();
    }
  };
  std::apply([&](auto&... slot) { (read(slot), ...); }, values);
  if (failed) return std::move(*failed);
  return std::apply([&](auto&... slot) { return body(mc, std::move(*slot)...); }, values);
}

}  // namespace detail

// A typed body: the call, then parameters of types ArgRead reads; answers the JSON result or the error.
template <class F>
concept TypedBody = requires {
  typename detail::BodyTraits<F>::Params;
  requires std::same_as<typename detail::BodyTraits<F>::Result, vk::Result<nlohmann::json>>;
  requires detail::AllArgTypes<typename detail::BodyTraits<F>::Params>::value;
};
template <class F, std::size_t N>
concept BodyTaking = TypedBody<F> && detail::BodyTraits<F>::arity == N;

void answer(const Responder& r, const vk::Result<nlohmann::json>& result);
// null for done, or the error.
vk::Result<nlohmann::json> null_or_error(const vk::Result<void>& r);

// ---- the table ------------------------------------------------------------------------------------

// What a command needs besides the shell: without that plug-in it is not supported by this shell.
enum class Needs { nothing, dialog, opener, updater };
// Where a body runs: at once on the main thread, or on the channel's worker for the kind of work
// that would hold the main thread (a dialog waits on the user; an image file is read and decoded).
enum class Runs { main, dialog_worker, image_worker };

struct ModuleCommand {
  std::string_view module;
  std::string_view name;
  std::vector<std::string_view> keys;  // the body's parameters after the call, in order
  ModuleBody body;
  Needs needs = Needs::nothing;
  Runs runs = Runs::main;
};

// `keys` name the body's parameters after the call, in order.
template <std::size_t N, class F>
  requires BodyTaking<F, N>
ModuleCommand command(std::string_view module, std::string_view name, const std::string_view (&keys)[N], F body) {
  std::vector<std::string_view> key_list(std::begin(keys), std::end(keys));
  using P = typename detail::BodyTraits<F>::Params;
  ModuleBody erased = [body = std::move(body), key_list](const ModuleCall& mc, const Responder& r) {
    answer(r, detail::call_typed(body, mc, key_list, static_cast<P*>(nullptr)));
  };
  return {module, name, std::move(key_list), std::move(erased)};
}
template <class F>
  requires BodyTaking<F, 0>
ModuleCommand command(std::string_view module, std::string_view name, F body) {
  ModuleBody erased = [body = std::move(body)](const ModuleCall& mc, const Responder& r) { answer(r, body(mc)); };
  return {module, name, {}, std::move(erased)};
}
// A command on an object a page holds by resource id, the argument "rid": `lookup(app, rid)` finds
// it (or answers why not), then `body(call, object)` acts on it.
template <class Lookup, class F>
ModuleCommand on_held(std::string_view module, std::string_view name, Lookup lookup, F body) {
  return command(module, name, {"rid"},
                 [lookup, body = std::move(body)](const ModuleCall& mc, std::uint32_t rid)
                     -> vk::Result<nlohmann::json> {
                   VK_TRY_ASSIGN(auto held, lookup(mc, rid));
                   return body(mc, held);
                 });
}
// A body that answers through the responder itself (a plug-in that answers later).
ModuleCommand answering_command(std::string_view module, std::string_view name, ModuleBody body);

// Commands known by name only, answered "Command <name> is not supported on this platform".
void add_not_supported_here(std::vector<ModuleCommand>& out, std::string_view module,
                            std::initializer_list<std::string_view> names);
// ... answered "Command <name> is not supported by this shell".
void add_not_supported_by_shell(std::vector<ModuleCommand>& out, std::string_view module,
                                std::initializer_list<std::string_view> names);

// The first fault of a command table, as "command <module>|<name>: <fault>": a module, name or key
// that is not a plain name, a command or key given twice, a command without a body.
vk::Result<void> check_module_commands(std::span<const ModuleCommand> commands);

// The shell's command of that module and name; null when there is none. Thread-safe; the table is
// built and checked once.
const ModuleCommand* find_module_command(std::string_view module, std::string_view name);

std::string not_supported_here_text(const std::string& command);
std::string not_supported_text(const std::string& command);

// The commands of each module, in the files that serve them.
void add_window_commands(std::vector<ModuleCommand>& out);
void add_webview_commands(std::vector<ModuleCommand>& out);
void add_app_commands(std::vector<ModuleCommand>& out);
void add_path_commands(std::vector<ModuleCommand>& out);
void add_dialog_commands(std::vector<ModuleCommand>& out);
void add_opener_commands(std::vector<ModuleCommand>& out);  // reveal_item_in_dir; the channel adds open_url
void add_image_commands(std::vector<ModuleCommand>& out);
void add_resources_commands(std::vector<ModuleCommand>& out);
void add_menu_commands(std::vector<ModuleCommand>& out);
void add_tray_commands(std::vector<ModuleCommand>& out);

}  // namespace webshell
