// The task of one client connection: its request head read against the deadlines, the body, the route
// and the answer written, then the close. Runs on the connection's loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "asset_answers.hpp"
#include "open_connection.hpp"
#include "upstream.hpp"

namespace vorkel::proxy {

struct ProxyShard;
struct ProxyState;

// What a connection starts with when the accept already read from it or began its answer.
struct Begun {
  std::string first_bytes;                             // read, not yet parsed
  std::shared_ptr<const AssetAnswers::Answer> answer;  // or: an answer partly written ...
  std::size_t sent = 0;                                // ... up to here,
  AnswerMemory held;                                   // with what its body holds of the memory for answers
  OpenConnection open;                                 // counted from the accept
};

// The connection's whole life from the accept, counted open by `begun.open`.
boost::asio::awaitable<void> proxy_connection_task(boost::asio::ip::tcp::socket s, std::shared_ptr<ProxyState> st,
                                                   ProxyShard& shard, Begun begun);

}  // namespace vorkel::proxy
