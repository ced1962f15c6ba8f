#include "sockets.hpp"

#if !defined(_WIN32)
#include <sys/socket.h>
#include <cerrno>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#elif defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>

namespace vorkel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A socket of `protocol` no child process gets, handed to `s`; closed again when `s` cannot take it.
template <class Socket>
void open_into(Socket& s, tcp protocol, boost::system::error_code& ec) {
#if defined(__linux__)
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
#elif defined(_WIN32)
  // Windows sockets are inheritable unless made otherwise: any CreateProcess that passes handles on
  // would give them to the child, which would then hold the port or the connection open.
  const SOCKET fd = ::WSASocketW(protocol.family(), SOCK_STREAM, protocol.protocol(), nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) {
    ec.assign(::WSAGetLastError(), boost::system::system_category());
    return;
  }
  s.assign(protocol, fd, ec);
  if (ec) ::closesocket(fd);
#else
  s.open(protocol, ec);
#endif
}

}  // namespace

tcp::socket open_socket(const asio::any_io_executor& ex, tcp protocol, boost::system::error_code& ec) {
  tcp::socket s(ex);
  open_into(s, protocol, ec);
  return s;
}

void open_acceptor(tcp::acceptor& a, tcp protocol, boost::system::error_code& ec) { open_into(a, protocol, ec); }

bool peer_closed(tcp::socket::native_handle_type s, bool keep_input, std::string* kept) {
#if defined(__linux__)
  (void)keep_input;
  (void)kept;
  // The end is told apart from the bytes queued before it: a client that sent anything after its
  // request (even a line end) and then left is seen as gone.
  pollfd p{s, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
  if (keep_input) {
    // What is queued is taken into `kept` while there is room, so an end behind it shows; past
    // that, only an end with nothing before it shows to a peek.
    while (kept && kept->size() < kKeptInputMax) {
      char buf[4096];
      const std::size_t want = std::min(sizeof buf, kKeptInputMax - kept->size());
#if defined(_WIN32)
      WSAPOLLFD p{s, POLLRDNORM, 0};
      if (::WSAPoll(&p, 1, 0) <= 0) return false;
      const int n = ::recv(s, buf, static_cast<int>(want), 0);
      if (n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK)) return true;
#else
      const ssize_t n = ::recv(s, buf, want, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
#endif
      if (n < 0) return false;
      kept->append(buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < want) return false;
    }
    char c;
#if defined(_WIN32)
    WSAPOLLFD p{s, POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, 0) <= 0) return false;
    const int n = ::recv(s, &c, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
#else
    const ssize_t n = ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
  }
  // No such flag here: what is queued is read and dropped (one request per connection, so nothing
  // after it is ever used) until the end, an error or nothing more to read; a client that keeps
  // sending is looked at again next time.
  constexpr std::size_t kPeerCheckMax = 64 * 1024;
  std::array<char, 4096> sink;
  for (std::size_t taken = 0; taken < kPeerCheckMax; taken += sink.size()) {
#if defined(_WIN32)
    // The socket may be in blocking mode: look first whether a read would wait.
    WSAPOLLFD p{s, POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, 0) <= 0) return false;
    const int n = ::recv(s, sink.data(), static_cast<int>(sink.size()), 0);
    if (n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK)) return true;
#else
    const ssize_t n = ::recv(s, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
#endif
    if (n < static_cast<decltype(n)>(sink.size())) return false;
  }
  return false;
#endif
}

#if defined(__linux__)
long send_answer_part(int sock, std::string_view head, std::string_view body, int file, std::size_t sent) {
  const bool from_file = file >= 0;
  std::size_t taken = 0;
  if (sent < head.size() || !from_file) {
    const std::size_t in_head = std::min(sent, head.size());
    const std::size_t in_body = sent - in_head;
    iovec parts[2] = {{const_cast<char*>(head.data() + in_head), head.size() - in_head},
                      {const_cast<char*>(body.data() + in_body), from_file ? 0 : body.size() - in_body}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    // The answer is the last thing written before the close: its last segment waits for the close,
    // which sends it with the FIN; a head waits for the file's pages behind it.
    const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_MORE);
    if (n < 0) return -1;
    taken = static_cast<std::size_t>(n);
    if (!from_file || sent + taken < head.size()) return static_cast<long>(taken);
  }
  off_t at = static_cast<off_t>(sent + taken - head.size());
  if (static_cast<std::size_t>(at) >= body.size()) return static_cast<long>(taken);
  const ssize_t n = ::sendfile(sock, file, &at, body.size() - static_cast<std::size_t>(at));
  if (n < 0) return taken > 0 ? static_cast<long>(taken) : -1;
  return static_cast<long>(taken + static_cast<std::size_t>(n));
}
#endif

void keep_from_children(tcp::socket& s) {
#if defined(__linux__)
  ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
#elif defined(_WIN32)
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(s.native_handle())), HANDLE_FLAG_INHERIT, 0);
#else
  (void)s;
#endif
}

}  // namespace vorkel::proxy
