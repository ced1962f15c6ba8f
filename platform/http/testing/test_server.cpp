#include "test_server.hpp"

#include <vk/http.hpp>
#include <vk/thread_annotations.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/message.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace vk::http::testing {
namespace {

// ---- certificates ------------------------------------------------------------------------------

template <class T, void (*Free)(T*)>
struct Owned {
  T* p;
  // Takes ownership of an OpenSSL object and frees it with Free; a null from the allocating call
  // throws here, so each allocation is checked where it is wrapped.
  explicit Owned(T* q) : p(q) {
    if (!p) throw std::runtime_error("OpenSSL could not make a test certificate");
  }
  ~Owned() { Free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;

// OpenSSL calls report success as 1 and failure as 0 or a negative value; a bool passed in
// converts to 1 or 0.
void require(int ok) {
  if (ok <= 0) throw std::runtime_error("OpenSSL could not make a test certificate");
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer must be in the context for the authority key identifier, which is copied from the
  // issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  require(X509_add_ext(cert, ext.p, -1));
}

// Signed by `issuer` (key `issuer_key`), or self-signed when issuer is null.
X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  auto* cert = X509_new();
  require(cert != nullptr);
  // Version numbers start at zero, so 2 makes an X.509 v3 certificate, which can carry extensions.
  require(X509_set_version(cert, 2));
  unsigned char serial[8];
  require(RAND_bytes(serial, sizeof serial));
  // With the top bit cleared, the serial read as a signed DER INTEGER is positive.
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  require(BN_to_ASN1_INTEGER(bn.p, X509_get_serialNumber(cert)) != nullptr);
  // Valid from an hour ago, so small clock differences do not make it not yet valid, until seven
  // days ahead.
  require(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr);
  require(X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400) != nullptr);
  require(X509_set_pubkey(cert, key));
  auto* name = X509_get_subject_name(cert);
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0));
  // A self-signed certificate names itself as issuer.
  require(X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name));
  X509* signer = issuer ? issuer : cert;
  if (issuer) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert, signer, NID_authority_key_identifier, "keyid");
  } else {
    // The authority gets a subject key identifier, which the leaf's authority key identifier
    // points back to; this is why the authority is made first.
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  }
  require(X509_sign(cert, issuer ? issuer_key : key, EVP_sha256()));
  return cert;
}

template <class F>
std::string pem(F write) {
  // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the bytes are copied into the
  // string before the BIO is freed.
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  require(write(bio.p));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.p, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// ---- answers -----------------------------------------------------------------------------------

std::string reason(int status) {
  // Unknown codes get a generic phrase; the client reads only the three digits after the first
  // space.
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string head_of(const Reply& r) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  // The length counts every repeat: a body of "ab" repeated 3 times announces 6. It is left out
  // when content_length is off (and for 204 and 304), so the body then runs until the connection
  // closes.
  if (r.content_length && r.status != 204 && r.status != 304) {
    head += "Content-Length: " + std::to_string(r.body.size() * r.repeat) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

// ---- TestCa ------------------------------------------------------------------------------------

TestCa::TestCa() {
  vk::http::init_tls();  // as the program's start does, before any other use
  ca_file_ = dir_ / "ca.pem";

  // Both keys are P-256 EC keys.
  Key ca_key(EVP_EC_gen("P-256"));
  Cert ca(make_cert(ca_key.p, "Vorkel test CA", nullptr, nullptr));
  Key server_key(EVP_EC_gen("P-256"));
  Cert server(make_cert(server_key.p, "127.0.0.1", ca.p, ca_key.p));

  std::ofstream(ca_file_) << pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.p); });
  server_cert_ = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.p); });
  server_key_ = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, server_key.p, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

TestCa::~TestCa() = default;

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.body = "moved";
  return r;
}

// ---- TestServer --------------------------------------------------------------------------------

struct TestServer::Impl {
  std::optional<asio::ssl::context> tls;  // outlives the connections that io's destructor drops
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable vk::Mutex mutex;
  std::map<std::string, Handler> routes TS_GUARDED_BY(mutex);
  std::vector<LoggedRequest> log TS_GUARDED_BY(mutex);

  // Every request is logged, routed or not. The handler is copied under the lock and called after
  // it is released, so it runs without holding the mutex.
  Reply answer(const LoggedRequest& req) {
    Handler h;
    {
      vk::MutexLock lock(mutex);
      log.push_back(req);
      auto it = routes.find(req.path);
      if (it != routes.end()) h = it->second;
    }
    if (!h) return Reply{.status = 404, .body = "no route"};
    return h(req);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> msg;
    auto [ec, n] = co_await beast::http::async_read(stream, buffer, msg, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    LoggedRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // When no '?' is present, find returns npos and the whole target becomes the path; queries
    // never affect routing.
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (beast::iequals(field.name_string(), "User-Agent")) req.user_agent = std::string(field.value());
    }
    Reply reply = answer(req);

    std::string out = head_of(reply);
    // Bytes to send are the body times repeat, capped by cut_after and stall_after. For example, a
    // body of 1000 bytes, repeat 3 and cut_after 2500 gives writes of 1000 (with the head), 1000
    // and 500.
    std::uint64_t left = reply.body.size() * reply.repeat;
    if (reply.cut_after) left = std::min<std::uint64_t>(left, *reply.cut_after);
    if (reply.stall_after) left = std::min<std::uint64_t>(left, *reply.stall_after);
    // do-while, so the head goes out even when there is no body.
    do {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, reply.body.size()));
      out.append(reply.body, 0, n);
      left -= n;
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      out.clear();
    } while (left > 0);
    // After the bulk, the body is sent one byte per pause, starting at stall_after (or 0). Only
    // one copy of the body is used here, not the repeats.
    if (reply.trickle) {
      const std::string whole = reply.body;
      for (std::size_t at = reply.stall_after.value_or(0); at < whole.size(); ++at) {
        asio::steady_timer pause(io, *reply.trickle);
        auto [tec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (tec) co_return;
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(whole.data() + at, 1), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
    } else if (reply.stall_after) {
      // Held until the client gives up or the server stops.
      asio::steady_timer forever(io, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    if (!tls) {
      co_await serve(socket);
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    // A failed handshake, such as a client that rejects the certificate, just drops the
    // connection.
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(stream);
    // Closing without close_notify for truncated bodies is the point; for the rest a clean end.
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // An accept error ends the loop. Each connection is spawned detached, so connections
      // interleave on the one io thread.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }
};

TestServer::TestServer(const TestCa* ca) : impl_(std::make_unique<Impl>()) {
  vk::http::init_tls();
  if (ca) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    // Only the leaf is presented, so a client must trust the CA file to connect.
    impl_->tls->use_certificate_chain(asio::buffer(ca->server_certificate()));
    impl_->tls->use_private_key(asio::buffer(ca->server_key()), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which port() reads back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // The accept loop is spawned before the thread starts, so run() has work and does not return at
  // once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

TestServer::~TestServer() {
  // Stalled connections never end by themselves; stopping the context and joining the thread
  // leaves them to be destroyed with io.
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short TestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void TestServer::route(std::string path, Reply reply) {
  // Each request receives its own copy of the captured Reply.
  route(std::move(path), [reply](const LoggedRequest&) { return reply; });
}

void TestServer::route(std::string path, Handler handler) {
  vk::MutexLock lock(impl_->mutex);
  // Routing the same path again replaces its handler.
  impl_->routes[std::move(path)] = std::move(handler);
}

std::vector<LoggedRequest> TestServer::requests() const {
  vk::MutexLock lock(impl_->mutex);
  // A copy is returned, so the caller can inspect it while the server goes on logging.
  return impl_->log;
}

// ---- ports -------------------------------------------------------------------------------------

// Asio's sockets, so that the same steps hold on Winsock.
struct SilentListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

SilentListener::SilentListener() : impl_(std::make_unique<Impl>()) {
  // Nothing ever accepts. The kernel completes connections into the backlog of 16, but the client
  // never receives a byte.
  impl_->acceptor.listen(16);
  port_ = impl_->acceptor.local_endpoint().port();
}

SilentListener::~SilentListener() = default;

// The socket is bound but never listens, and it closes when the function returns, so at that
// moment nothing listens on the returned port.
unsigned short closed_port() {
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return socket.local_endpoint().port();
}

}  // namespace vk::http::testing
