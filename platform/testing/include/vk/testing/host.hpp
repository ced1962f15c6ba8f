// The host side of the end-to-end line protocol: a program under test reads JSON objects, one a
// line, on its standard input and reports JSON lines on its standard output.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace vk::testing {

// Writes `message` as one line on standard output and flushes it. Any thread.
void say(const nlohmann::json& message);

// Starts a detached thread that hands every JSON object read from standard input to `act`, one at a
// time, until the input ends. Lines that are not JSON objects are skipped.
void serve_stdin(std::function<void(const nlohmann::json&)> act);

// The "eval" step of every host: runs the request's "js" in the web view its "label" names ("main"
// when none) and says {"op":"eval","ok":...}, whether the script was handed to the page. `app` is the
// shell's application handle; a template so that hosts without a shell need not link one.
template <class AppHandle>
void eval_in_page(const AppHandle& app, const nlohmann::json& request) {
  auto view = app->get_webview(request.value("label", std::string("main")));
  say({{"op", "eval"}, {"ok", view && view->eval(request.value("js", std::string())).ok()}});
}

// A page-load handler for a host's window, so that a test waits for a page rather than for time: says
// {"op":"page","load":"started"|"committed"|"finished","url":...}. `Event` is the shell's PageLoadEvent.
template <class Event>
void say_page_load(const Event& event) {
  using Kind = typename Event::Kind;
  const char* load = event.kind == Kind::Started ? "started" : event.kind == Kind::Committed ? "committed" : "finished";
  say({{"op", "page"}, {"load", load}, {"url", event.url}});
}

}  // namespace vk::testing
