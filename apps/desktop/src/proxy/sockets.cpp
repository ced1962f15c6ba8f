#include "sockets.hpp"

#if defined(__linux__)
#include <fcntl.h>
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

void keep_from_children(tcp::socket& s) {
#if defined(__linux__)
  ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
#else
  (void)s;
#endif
}

}  // namespace vorkel::proxy
