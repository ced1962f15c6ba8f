#include "sockets.hpp"

#if defined(__linux__)
#include <sys/socket.h>
#include <cerrno>
#endif

namespace vorkel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::socket open_socket(const asio::any_io_executor& ex, tcp protocol, boost::system::error_code& ec) {
  tcp::socket s(ex);
#if defined(__linux__)
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return s;
  }
  s.assign(protocol, fd, ec);
#else
  // Windows: socket handles are not inherited unless asked for.
  s.open(protocol, ec);
#endif
  return s;
}

tcp::socket accept_one(tcp::acceptor& listener, const asio::any_io_executor& ex, boost::system::error_code& ec) {
#if defined(__linux__)
  tcp::socket s(ex);
  int fd;
  do {
    fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      ec = asio::error::would_block;
    } else {
      ec.assign(err, boost::system::system_category());
    }
    return s;
  }
  s.assign(tcp::v4(), fd, ec);
  return s;
#else
  return listener.accept(ex, ec);
#endif
}

}  // namespace vorkel::proxy
