// Sockets as the proxy opens and accepts them: never inherited by a child or a restarted program.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vorkel::proxy {

// An open TCP socket of `protocol` on `ex`: close-on-exec, not inheritable on Windows.
boost::asio::ip::tcp::socket open_socket(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp protocol,
                                         boost::system::error_code& ec);

// Opens `a` as a TCP socket of `protocol`, kept from children as open_socket's are.
void open_acceptor(boost::asio::ip::tcp::acceptor& a, boost::asio::ip::tcp protocol, boost::system::error_code& ec);

// Keeps an accepted socket from children (the acceptor's own accept cannot ask for it).
void keep_from_children(boost::asio::ip::tcp::socket& s);

// Whether the peer has ended its side of the connection (closed, half-closed or reset it), seen without
// waiting, whatever bytes it left unread. Where the system cannot say so without reading, the bytes
// queued are read and dropped, unless `keep_input`: then they are appended to `kept` up to
// kKeptInputMax in all, and an end behind bytes left unread (no `kept`, or it is full) is not seen.
inline constexpr std::size_t kKeptInputMax = 64 * 1024;
bool peer_closed(boost::asio::ip::tcp::socket::native_handle_type s, bool keep_input = false,
                 std::string* kept = nullptr);

#if defined(__linux__)
// One write of an answer that does not wait: `head`, then `body`, both from `sent` on counted over the
// two, the body taken from `file` when given (the kernel sends its pages, no copy made here). The bytes
// taken, or -1 with errno (EAGAIN: none now).
long send_answer_part(int sock, std::string_view head, std::string_view body, int file, std::size_t sent);
#endif

// Closes `s`; an error (it was closed already) changes nothing.
inline void close_socket(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

}  // namespace vorkel::proxy
