// A command declared once: its name, its parameters' keys and its body (command()). The body's own
// parameter types give the parameters' kinds, so a key without a parameter, a parameter without a
// key, or a type no kind reads does not compile; check_commands finds what a compiler cannot (a name
// or key twice), and the program runs it before it starts.
#pragma once

#include "args.hpp"

#include <vk/reply.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <webshell/app.hpp>
#include <webshell/body_traits.hpp>

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorkel::lib {

// What a body answers: a JSON value, or the error text.
using BodyResult = vk::runtime::Task<vk::Result<vk::json::Reply>>;

// The document that sent a call (null: a call that names none).
using CallPage = std::shared_ptr<const webshell::PageLife>;

// What a body whose work must not outlast the calling document takes in place of the app.
struct Caller {
  webshell::AppHandle app;
  CallPage page;
  // Whether the document went (it reloaded, navigated or was removed): what it asked for stops.
  bool page_gone() const { return page && !page->alive(); }
};

// A body as the dispatcher runs it: the decoded arguments in, the result out; the dispatcher writes
// the JSON. Bodies fetch their states from the app's registry. Runs on a worker of the run time.
using Body = std::function<BodyResult(webshell::AppHandle app, CallPage page, Args args)>;

namespace detail {

// What a typed body takes: the app (or the Caller), then its parameters.
template <class F>
struct LeadOf {
  using type = webshell::AppHandle;
};
template <class F>
  requires requires { typename webshell::BodyTraits<Caller, F>::Params; }
struct LeadOf<F> {
  using type = Caller;
};
template <class F>
using BodyTraits = webshell::BodyTraits<typename LeadOf<F>::type, F>;

template <class Params>
struct AllArgTypes;
template <class... P>
struct AllArgTypes<std::tuple<P...>> : std::bool_constant<(ArgType<P> && ...)> {};

}  // namespace detail

// A typed body: the app or the Caller, then parameters of types ArgOf reads; answers BodyResult.
template <class F>
concept TypedBody = requires {
  typename detail::BodyTraits<F>::Params;
  requires std::same_as<typename detail::BodyTraits<F>::Result, BodyResult>;
  requires detail::AllArgTypes<typename detail::BodyTraits<F>::Params>::value;
};
// ... with one parameter for each of N keys.
template <class F, std::size_t N>
concept BodyTaking = TypedBody<F> && detail::BodyTraits<F>::arity == N;

// A typed body's parameters, keyed by `keys` (empty keys when none are given).
template <TypedBody F>
std::vector<Param> params_of(std::span<const std::string_view> keys = {}) {
  using P = typename detail::BodyTraits<F>::Params;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<Param>{param_of<std::tuple_element_t<I, P>>(keys.empty() ? std::string_view() : keys[I])...};
  }(std::make_index_sequence<std::tuple_size_v<P>>());
}

// The dispatcher's form of a typed body: each decoded argument handed over as its parameter's type.
template <TypedBody F>
Body erase_body(F body) {
  using P = typename detail::BodyTraits<F>::Params;
  return [body = std::move(body)](webshell::AppHandle app, CallPage page, Args args) -> BodyResult {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      if constexpr (std::same_as<typename detail::LeadOf<F>::type, Caller>) {
        return body(Caller{std::move(app), std::move(page)},
                    read_arg<std::tuple_element_t<I, P>>(std::move(args[I]))...);
      } else {
        return body(std::move(app), read_arg<std::tuple_element_t<I, P>>(std::move(args[I]))...);
      }
    }(std::make_index_sequence<std::tuple_size_v<P>>());
  };
}

// One command: its name, its parameters and its body.
struct Command {
  CommandEntry entry;
  Body body;
};

// `keys` name the body's parameters after the app (or the Caller), in order.
template <std::size_t N, class F>
  requires BodyTaking<F, N>
Command command(std::string_view name, const std::string_view (&keys)[N], F body) {
  return {{name, params_of<F>(keys)}, erase_body(std::move(body))};
}
template <class F>
  requires BodyTaking<F, 0>
Command command(std::string_view name, F body) {
  return {{name, {}}, erase_body(std::move(body))};
}

// The command of `table` named exactly `name` (case-sensitive, whole name); null when there is none.
const Command* find_command(std::span<const Command> table, std::string_view name);

// The first fault of a command table, as "command <name>: <fault>": a name or a key that is empty,
// not a plain identifier or given twice, an enumeration without names, a command without a body.
vk::Result<void> check_commands(std::span<const Command> commands);

}  // namespace vorkel::lib
