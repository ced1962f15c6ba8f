/*
 * Decides what a request read whole gets. Preflights are answered at once. A GET or HEAD outside
 * the API prefixes tries the shard's kept asset answers, then the file server's cache, then a load
 * run off the loop. Other well-formed requests wait for a place and go to the sidecar with the
 * session cookie, listed in the shard's waiting list so the sweep can abandon them.
 */
#include "routing.hpp"

#include "proxy_state.hpp"

#include <vk/runtime/blocking.hpp>
#include <vk/text.hpp>

#include <optional>
#include <string>

namespace vorkel::proxy {

namespace {

// Prefix match only: "/api/x" is an API path, but "/apix" and "/api" are not, so those may be
// served as assets.
bool is_api_path(std::string_view target) {
  for (std::string_view p : {"/plugins/", "/api/", "/social-creator/", "/oauth/", "/mcp/"}) {
    if (target.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

bool request_allowed(const RequestHead& head, const ProxyState& st) {
  bool host_ok = false;
  for (const auto& h : head.headers) {
    if (!vk::text::ascii_iequals(h.name, "host")) continue;
    // Every Host header must pass: the first that fails ends the loop with host_ok false. A
    // request with no Host header is refused too.
    host_ok = host_allowed(h.value, st.port);
    if (!host_ok) break;
  }
  // Two origins could be read two ways (the last one here, the first one elsewhere): refused.
  if (head.origins > 1) return false;
  return host_ok && (!head.origin || *head.origin == st.own_origin || *head.origin == st.frontend_origin);
}

bool asks_for_asset(const RequestHead& head) {
  return (head.method == "GET" || head.method == "HEAD") && !is_api_path(head.target);
}

boost::asio::awaitable<Routed> route(const RequestHead& head, std::string body, const Cors& cors,
                                     const std::shared_ptr<ProxyState>& owner, ProxyShard& shard,
                                     WaitingRequest& waiting) {
  const ProxyState& st = *owner;
  Routed routed;
  if (head.method == "OPTIONS") {
    routed.answer = preflight_answer(cors);
    co_return routed;
  }
  const bool head_only = head.method == "HEAD";
  std::optional<FileAnswer> file;
  if (asks_for_asset(head)) {
    if (const auto cleaned = clean_asset_path(head.target)) {
      routed.ready = shard.assets.find(*cleaned, head_only, head.origin);
      if (routed.ready) co_return routed;
      std::string path(*cleaned);
      file = st.files->cached(path);
      if (!file) {
        // The load runs on the blocking runner so the loop keeps serving meanwhile; the lambda
        // owns its copy of the path.
        auto load = [files = st.files.get(), p = std::move(path)] { return files->load(p); };
        file = co_await vk::runtime::run_blocking(std::move(load));
      }
      // A file that is not stable is answered without being kept.
      if (file && file->stable) {
        routed.ready = shard.assets.add(*cleaned, head_only, head.origin, file_answer(cors, *file, head_only));
        co_return routed;
      }
    }
  }
  if (file) {
    routed.answer = file_answer(cors, std::move(*file), head_only);
    co_return routed;
  }
  // Reached by requests no file answered; a target without a leading "/" or a method that is not a
  // token is never sent upstream.
  if (!head.target.starts_with("/") || !is_token(head.method)) {
    routed.close_only = true;
    co_return routed;
  }
  WaitingPlace place(*owner);
  if (!place) {
    routed.answer = waiting_cap_answer(cors, st);
    co_return routed;
  }
  Headers out = forward_request_headers(head.headers, keeps_host(head.target));
  out.push_back({"Cookie", st.session_cookie});
  // From here on the answer may take any time: a client that leaves meanwhile abandons the request.
  // The caller's record outlives this frame: it lets go of the place with it, however the frame ends.
  struct Forget {
    WaitingRequest& w;
    ~Forget() {
      w.unlink();
      w.place = nullptr;
    }
  } forget{waiting};
  waiting.place = &place;
  shard.waiting.push_back(waiting);
  ensure_sweep(owner, shard);
  auto sent = co_await shard.client.send(head.method, head.target, out, std::move(body), &waiting.send);
  // Out of the waiting list once the sidecar answers, so the sweep cannot abandon it while the
  // answer is built.
  waiting.unlink();
  if (waiting.send.abandoned) {
    routed.close_only = true;
    co_return routed;
  }
  if (!sent) {
    routed.answer = error_answer(cors, sent.error());
  } else {
    routed.held = std::move(sent->memory);
    routed.answer = forward_answer(sent->status, sent->headers, std::move(sent->body), head.target, cors);
  }
  co_return routed;
}

}  // namespace vorkel::proxy
