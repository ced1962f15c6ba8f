// What a command body takes after its leading parameter (the call or the app), and what it answers:
// the form both command tables read their bodies' parameter types from.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>

namespace webshell {

template <class Lead, class F>
struct BodyTraits {};
template <class Lead, class R, class... A>
struct BodyTraits<Lead, R (*)(Lead, A...)> {
  using Result = R;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};
// Lambdas; `const` only, since one body serves concurrent calls.
template <class Lead, class C, class R, class... A>
struct BodyTraits<Lead, R (C::*)(Lead, A...) const> : BodyTraits<Lead, R (*)(Lead, A...)> {};
template <class Lead, class F>
  requires requires { &F::operator(); }
struct BodyTraits<Lead, F> : BodyTraits<Lead, decltype(&F::operator())> {};

}  // namespace webshell
