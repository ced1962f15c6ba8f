// Sockets as the proxy opens and accepts them: never inherited by a child or a restarted program.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vorkel::proxy {

// An open, close-on-exec TCP socket of `protocol` on `ex`.
boost::asio::ip::tcp::socket open_socket(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp protocol,
                                         boost::system::error_code& ec);

// One connection from a non-blocking listener, close-on-exec, on `ex`; would_block when none waits.
boost::asio::ip::tcp::socket accept_one(boost::asio::ip::tcp::acceptor& listener,
                                        const boost::asio::any_io_executor& ex, boost::system::error_code& ec);

}  // namespace vorkel::proxy
