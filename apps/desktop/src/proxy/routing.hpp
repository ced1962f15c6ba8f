// Where a request goes once it is read whole: the checks every request passes, then an embedded asset,
// a file, a refusal or the sidecar. Runs on the connection's loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "asset_answers.hpp"
#include "request.hpp"
#include "response.hpp"
#include "upstream.hpp"

namespace vorkel::proxy {

struct ProxyShard;
struct ProxyState;
struct WaitingRequest;

// Only our own host names (a page of another site resolved to 127.0.0.1 cannot reach us) and origins.
bool request_allowed(const RequestHead& head, const ProxyState& st);

// A GET or HEAD outside the API paths: what an embedded asset may answer.
bool asks_for_asset(const RequestHead& head);

// What a request read whole gets: an answer, or a close without one.
struct Routed {
  bool close_only = false;
  Response answer;
  std::shared_ptr<const AssetAnswers::Answer> ready;  // instead of `answer`: an embedded asset's kept answer
  AnswerMemory held;  // the upstream body's share of the memory for answers, until it is written
};

// A forwarded request is in `shard.waiting` through `waiting` while it waits for the sidecar; when the
// sweep finds its client gone, it is abandoned and closed without an answer.
boost::asio::awaitable<Routed> route(const RequestHead& head, std::string body, const Cors& cors,
                                     const std::shared_ptr<ProxyState>& owner, ProxyShard& shard,
                                     WaitingRequest& waiting);

}  // namespace vorkel::proxy
