// The test server's transport: Boost.Beast over OpenSSL, one thread per
// connection. This is one of the two translation units that use Beast.
#include "testing/server/test_server.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "testing/server/terminal_channel_route.h"
#include "testing/server/test_server_pki.h"
#include "testing/server/test_server_signature.h"

namespace Varnel::Testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Requests with a larger body fail parsing and end the connection.
constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;
// Put in front of patterns registered with AddRoute and RemoveRoute, and in front of routes in
// ApiUrl; AddRawRoute patterns are used as given.
constexpr char kApiPrefix[] = "/v1/api";

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Empty segments are skipped, so "/v1//api/" splits into {"v1", "api"} and a trailing slash does
// not change matching.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

// `literal_count` counts segments that are not "{name}" placeholders; Dispatch prefers the route
// with more of them.
struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  TestRouteHandler handler;
  TestRouteAuth auth;
  int literal_count = 0;
};

// Returns the presented certificate in PEM, or an empty string when the client sent none; get1
// takes a reference, released here.
std::string PeerCertificatePem(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

// Offers only http/1.1, encoded with its one-byte length prefix as ALPN requires; with no overlap
// the extension is not acknowledged and the handshake goes on without ALPN.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// The first header whose name matches ignoring case; later duplicates are not seen.
std::optional<std::string> TestRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoreCase(key, name)) return value;
  return std::nullopt;
}

// Takes the first pair whose name matches, without percent-decoding: for "a&b=1", "a" gives "" and
// "c" gives nullopt.
std::optional<std::string> TestRequest::QueryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

TestResponse TestResponse::Json(int status, std::string json_body) {
  TestResponse r;
  r.status = status;
  r.body = std::move(json_body);
  return r;
}

TestResponse TestResponse::Text(int status, std::string text, std::string content_type) {
  TestResponse r;
  r.status = status;
  r.body = std::move(text);
  r.content_type = std::move(content_type);
  return r;
}

// The content type is cleared so no Content-Type header is sent.
TestResponse TestResponse::Empty(int status) {
  TestResponse r;
  r.status = status;
  r.content_type.clear();
  return r;
}

// Quotes and backslashes are escaped and control characters dropped, so `say "hi"` becomes
// {"error":"say \"hi\""}.
TestResponse TestResponse::Error(int status, std::string_view message) {
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) continue;
    escaped.push_back(c);
  }
  return Json(status, "{\"error\":\"" + escaped + "\"}");
}

class TestServer::Impl {
 public:
  // Binds the loopback address on port 0 and reads back the port the system chose; the accept
  // thread starts last, once TLS and the acceptor are ready.
  explicit Impl(TestServerOptions options)
      : pki_(options.server_certificate_lifetime), ssl_(asio::ssl::context::tls_server), acceptor_(io_) {
    ConfigureTls();
    tcp::endpoint endpoint(options.ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    ipv6_ = options.ipv6;
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~Impl() { Stop(); }

  // Runs once; later calls return at the lock. The acceptor is only shut down here because the
  // accept thread still uses it, and is closed after that thread has been joined.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    stop_signal_.notify_all();
    // Wake a blocked accept() without touching the acceptor object, which
    // the accept thread is using; close it only once that thread is gone.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    CloseAllConnections();
    // The threads are joined after the list is swapped out and the lock released, because each
    // finishing thread takes mutex_ to close its socket.
    std::list<Connection> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& c : connections)
      if (c.thread.joinable()) c.thread.join();
  }

  // Shuts sockets down instead of closing them; each connection's thread then fails its read and
  // closes its own socket. `done` is read under the same lock that guards that close, so a reused
  // descriptor number is never shut down.
  void CloseAllConnections() {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_)
      if (!c.done->load()) ::shutdown(c.fd, SHUT_RDWR);
  }

  std::string BaseUrl() const {
    return ipv6_ ? "https://[::1]:" + std::to_string(port_) : "https://127.0.0.1:" + std::to_string(port_);
  }

  // A route with the same method and pattern replaces the old one, so a later registration
  // overrides an earlier default.
  void AddRoute(std::string method, std::string pattern, TestRouteHandler handler, TestRouteAuth auth) {
    Route route;
    route.method = std::move(method);
    route.pattern = std::move(pattern);
    route.segments = SplitPath(route.pattern);
    for (const auto& s : route.segments)
      if (!(s.size() >= 2 && s.front() == '{' && s.back() == '}')) ++route.literal_count;
    route.handler = std::move(handler);
    route.auth = auth;
    std::lock_guard lock(mutex_);
    std::erase_if(routes_, [&](const Route& r) { return r.method == route.method && r.pattern == route.pattern; });
    routes_.push_back(std::move(route));
  }

  void RemoveRoute(std::string_view method, std::string_view pattern) {
    std::lock_guard lock(mutex_);
    std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.pattern == pattern; });
  }

  TestServerPki pki_;
  std::uint16_t port_ = 0;
  bool ipv6_ = false;

  mutable std::mutex mutex_;
  // Once reached, the oldest half is dropped: at 50,000 records the first 25,000 go before the new
  // one is appended.
  static constexpr std::size_t kMaxRecordedRequests = 50'000;
  std::vector<TestRequest> requests_;
  int handshakes_ = 0;
  int signature_failures_ = 0;
  // Read for every response, so SetKeepAlive(false) closes each connection after its next answer.
  bool keep_alive_ = true;

 private:
  // `done` is set by the connection thread after it closes its socket, so AcceptLoop can join and
  // drop it.
  struct Connection {
    std::thread thread;
    int fd = -1;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Client certificates are requested but not required, and are verified against the identity CA.
  // Session caching and tickets are off, so every connection does a full handshake and shows up in
  // HandshakeCount.
  void ConfigureTls() {
    SSL_CTX* ctx = ssl_.native_handle();
    ssl_.use_certificate_chain(asio::buffer(pki_.ServerCertificatePem()));
    ssl_.use_private_key(asio::buffer(pki_.ServerKeyPem()), asio::ssl::context::pem);
    ssl_.add_certificate_authority(asio::buffer(pki_.IdentityCaPem()));
    // Ask for a client certificate; routes decide whether it is required.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_alpn_select_cb(ctx, &SelectAlpn, nullptr);
  }

  void AcceptLoop() {
    int next_id = 1;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      // Each accept, whether it succeeded or not, is followed by a stop check and a sweep of
      // finished connections under the lock.
      acceptor_.accept(socket, ec);
      {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        // Reap finished connections.
        for (auto it = connections_.begin(); it != connections_.end();) {
          if (it->done->load()) {
            it->thread.join();
            it = connections_.erase(it);
          } else {
            ++it;
          }
        }
        if (ec) continue;
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        // Answers go out at once, also while pipelined requests are waiting.
        socket.set_option(tcp::no_delay(true), ec);
        Connection connection;
        connection.fd = socket.native_handle();
        connection.done = std::make_shared<std::atomic<bool>>(false);
        auto done = connection.done;
        int id = next_id++;
        // The socket is moved into the thread, which owns the TLS stream for the whole connection.
        connection.thread = std::thread([this, s = std::move(socket), id, done]() mutable {
          asio::ssl::stream<tcp::socket> stream(std::move(s), ssl_);
          Serve(stream, id);
          // Close and mark done in one step under the lock, so
          // CloseAllConnections() never shuts down a descriptor number that
          // was closed here and reused elsewhere in the process.
          std::lock_guard connections_lock(mutex_);
          boost::system::error_code ignored;
          stream.lowest_layer().close(ignored);
          done->store(true);
        });
        connections_.push_back(std::move(connection));
      }
    }
  }

  class RawConnection final : public TestRawConnection {
   public:
    RawConnection(Impl& server, asio::ssl::stream<tcp::socket>& stream, beast::flat_buffer& leftover)
        : server_(server), stream_(stream), leftover_(leftover) {}
    bool Write(std::string_view bytes) override {
      boost::system::error_code ec;
      asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
      return !ec;
    }
    void Reset() override {
      // A zero linger time makes the later close of the socket send a TCP reset instead of an
      // orderly close.
      linger option{1, 0};
      ::setsockopt(stream_.lowest_layer().native_handle(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
      // The connection's thread closes the socket (under the server's lock);
      // with a zero linger time that close sends the reset.
      reset = true;
    }
    bool WaitUnlessStopping(std::chrono::milliseconds duration) override {
      std::unique_lock lock(server_.mutex_);
      // Returns true when the wait ended because the server is stopping, false after the full
      // duration.
      return server_.stop_signal_.wait_for(lock, duration, [this] { return server_.stopped_; });
    }
    // Returns bytes read, 0 on end of stream, error or stop, and nullopt when `wake_fd` is
    // readable. Bytes that the HTTP parser already buffered beyond the request are returned first.
    std::optional<std::size_t> ReadSome(std::span<char> buffer, int wake_fd) override {
      if (buffer.empty()) return 0;
      if (leftover_.size() > 0) {
        std::size_t n = asio::buffer_copy(asio::buffer(buffer.data(), buffer.size()), leftover_.data());
        leftover_.consume(n);
        return n;
      }
      // A read is tried first without blocking: TLS may hold bytes already
      // read from the socket, which a poll on the socket would not show.
      auto& socket = stream_.lowest_layer();
      for (;;) {
        {
          std::lock_guard lock(server_.mutex_);
          if (server_.stopped_) return 0;
        }
        boost::system::error_code ec;
        socket.non_blocking(true, ec);
        std::size_t n = ec ? 0 : stream_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        boost::system::error_code ignored;
        socket.non_blocking(false, ignored);  // writes block
        if (!ec) return n;
        if (ec != asio::error::would_block && ec != asio::error::try_again) return 0;
        pollfd fds[2] = {{socket.native_handle(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // The 100 ms timeout lets the loop check `stopped_` regularly even when neither descriptor
        // becomes ready.
        int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, 100);
        if (ready < 0 && errno != EINTR) return 0;
        if (wake_fd >= 0 && fds[1].revents != 0) return std::nullopt;
      }
    }
    bool reset = false;

   private:
    Impl& server_;
    asio::ssl::stream<tcp::socket>& stream_;
    beast::flat_buffer& leftover_;
  };

  // Serves one TLS connection: one handshake, then requests one after another, each with a fresh
  // parser. The shared buffer carries bytes of pipelined requests from one read to the next.
  void Serve(asio::ssl::stream<tcp::socket>& stream, int connection_id) {
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    std::string alpn;
    {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
      if (proto != nullptr) alpn.assign(reinterpret_cast<const char*>(proto), len);
    }
    {
      std::lock_guard lock(mutex_);
      ++handshakes_;
    }
    const std::string client_pem = PeerCertificatePem(stream.native_handle());
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      http::read(stream, buffer, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      TestRequest request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      size_t q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
      request.body = std::move(req.body());
      request.client_certificate_pem = client_pem;
      request.connection_id = connection_id;
      request.alpn = alpn;
      TestResponse answer = Dispatch(request);
      if (answer.raw_answer) {
        // The raw answer gets the stream and any leftover buffered bytes; afterwards no more HTTP
        // is served on this connection.
        RawConnection raw(*this, stream, buffer);
        answer.raw_answer(raw);
        if (raw.reset) return;
        break;
      }

      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(answer.status));
      if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
      for (const auto& [name, value] : answer.headers) res.set(name, value);
      res.body() = std::move(answer.body);
      bool keep;
      {
        std::lock_guard lock(mutex_);
        // Keep-alive needs the server setting, the request's own keep-alive and an answer that did
        // not ask to close.
        keep = keep_alive_ && req.keep_alive() && !answer.close_connection;
      }
      res.keep_alive(keep);
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !keep) break;
    }
    // Sends the TLS close notification before the thread closes the socket.
    stream.shutdown(ec);
  }

  // Verifies any signature header first, then picks the route. Refusals come in a fixed order: bad
  // signature, replayed nonce, no route, missing certificate, unsigned POST with a body; only then
  // does the handler run. Every request is recorded, refused ones included.
  TestResponse Dispatch(TestRequest& request) {
    if (auto header = request.Header("X-Agent-Signature")) {
      request.signature = VerifyAgentSignature(*header, request.method, request.target, request.body,
                                               request.client_certificate_pem);
    }
    const Route* route = nullptr;
    TestRouteHandler handler;
    TestRouteAuth auth = TestRouteAuth::kClientCertificate;
    std::vector<std::string> path_segments = SplitPath(request.path);
    bool replayed_nonce = false;
    {
      std::lock_guard lock(mutex_);
      for (const auto& r : routes_) {
        // A route matches when its method and segment count agree, literal segments are equal and
        // each "{name}" captures its segment. For "/clients/me", "/clients/me" (2 literals) wins
        // over "/clients/{id}" (1); with equal counts the later-registered route wins through >=.
        if (r.method != request.method || r.segments.size() != path_segments.size()) continue;
        bool match = true;
        std::map<std::string, std::string> params;
        for (size_t i = 0; i < r.segments.size() && match; ++i) {
          const std::string& s = r.segments[i];
          if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
            params[s.substr(1, s.size() - 2)] = path_segments[i];
          } else {
            match = s == path_segments[i];
          }
        }
        if (match && (route == nullptr || r.literal_count >= route->literal_count)) {
          route = &r;
          request.params = std::move(params);
        }
      }
      if (route != nullptr) {
        handler = route->handler;
        auth = route->auth;
      }
      // Nonces are remembered only from verified signatures, even when no route matches, so a
      // second use of the same nonce is refused.
      if (request.signature && request.signature->verified && !nonces_.insert(request.signature->nonce).second) {
        replayed_nonce = true;
      }
    }

    TestResponse answer;
    if (request.signature && !request.signature->verified) {
      answer = TestResponse::Error(401, "Request signature is invalid: " + request.signature->failure + ".");
    } else if (replayed_nonce) {
      request.signature->verified = false;
      request.signature->failure = "nonce was used before";
      answer = TestResponse::Error(401, "Request signature is invalid: nonce was used before.");
    } else if (!handler) {
      answer = TestResponse::Error(404, "No route for " + request.method + " " + request.path + ".");
    } else if (auth == TestRouteAuth::kClientCertificate && request.client_certificate_pem.empty()) {
      answer = TestResponse::Error(401, "A client certificate is required.");
    } else if (auth == TestRouteAuth::kClientCertificate && request.method == "POST" && !request.body.empty() &&
               !request.signature) {
      answer = TestResponse::Error(401, "Request signature is required.");
    } else {
      try {
        answer = handler(request);
      } catch (const std::exception& e) {
        // A throwing handler becomes a 500 with the exception's text instead of ending the
        // connection thread.
        answer = TestResponse::Error(500, std::string("Handler failed: ") + e.what());
      }
    }
    std::lock_guard lock(mutex_);
    // Counts 401s for a signature that failed or was a replay, and for a POST with a body that
    // carried none; a 401 for a missing certificate on other requests is not counted.
    if (answer.status == 401 && (request.signature ? !request.signature->verified
                                                   : request.method == "POST" && !request.body.empty())) {
      ++signature_failures_;
    }
    // The record is for tests and the dev server, which may run for hours:
    // keep the newest requests only.
    if (requests_.size() >= kMaxRecordedRequests) {
      requests_.erase(requests_.begin(), requests_.begin() + kMaxRecordedRequests / 2);
    }
    requests_.push_back(std::move(request));
    return answer;
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  std::thread accept_thread_;
  bool stopped_ = false;
  std::condition_variable stop_signal_;
  std::vector<Route> routes_;
  std::unordered_set<std::string> nonces_;
  std::list<Connection> connections_;
};

// Installs a default heartbeat route and a terminal channel whose handler discards messages; a
// test's own TestHeartbeatRoutes or TestTerminalChannel replaces these routes because AddRoute
// overrides the same method and pattern.
TestServer::TestServer(TestServerOptions options) : impl_(std::make_unique<Impl>(options)) {
  AddRoute(
      "POST", "/clients/me/status",
      [](const TestRequest&) { return TestResponse::Json(200, R"({"enabled_services":[]})"); });
  silent_terminal_channel_ = std::make_unique<TestTerminalChannel>(*this);
  silent_terminal_channel_->SetMessageHandler([](std::string_view) {});
}

// The server stops and joins its connection threads before the default channel is destroyed, so no
// connection thread is still serving it; its destructor then removes its route from the stopped
// server.
TestServer::~TestServer() {
  impl_->Stop();
  silent_terminal_channel_.reset();
}

std::string TestServer::BaseUrl() const { return impl_->BaseUrl(); }

std::string TestServer::ApiUrl(std::string_view route) const {
  return BaseUrl() + kApiPrefix + std::string(route);
}

std::uint16_t TestServer::Port() const { return impl_->port_; }

const std::string& TestServer::PlatformCaPem() const { return impl_->pki_.PlatformCaPem(); }
const std::string& TestServer::IdentityCaPem() const { return impl_->pki_.IdentityCaPem(); }
const std::string& TestServer::ServerCertificatePem() const { return impl_->pki_.ServerCertificatePem(); }
const std::string& TestServer::ServerKeyPem() const { return impl_->pki_.ServerKeyPem(); }

// The identity CA comes first, then the platform CA, in one PEM text.
std::string TestServer::TrustFilePem() const { return IdentityCaPem() + PlatformCaPem(); }

// Creates the directory, overwrites both files, and throws std::runtime_error when either cannot
// be written.
TestServerTrustFiles TestServer::WriteTrustFiles(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  TestServerTrustFiles files{dir / "varnel-ca.crt", dir / "platform-ca.crt"};
  auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  };
  write(files.trust_file, TrustFilePem());
  write(files.platform_ca_file, PlatformCaPem());
  return files;
}

std::string TestServer::IssueClientCertificatePem(std::string_view csr_pem, std::string_view client_id,
                                                  std::chrono::hours lifetime) const {
  return impl_->pki_.IssueClientCertificatePem(csr_pem, client_id, lifetime);
}

TestClientCredential TestServer::IssueClientCredential(std::string_view client_id) const {
  TestClientCredential credential;
  std::string csr_pem;
  TestServerPki::MakeRsaKeyAndCsr(credential.private_key_pem, csr_pem);
  // Uses the default lifetime of IssueClientCertificatePem and a new RSA key for each call.
  credential.certificate_pem = IssueClientCertificatePem(csr_pem, client_id);
  return credential;
}

void TestServer::AddRoute(std::string method, std::string pattern, TestRouteHandler handler, TestRouteAuth auth) {
  impl_->AddRoute(std::move(method), kApiPrefix + pattern, std::move(handler), auth);
}

void TestServer::AddRawRoute(std::string method, std::string pattern, TestRouteHandler handler,
                             TestRouteAuth auth) {
  impl_->AddRoute(std::move(method), std::move(pattern), std::move(handler), auth);
}

// The prefix is added here as in AddRoute, so routes registered with AddRawRoute cannot be removed
// by this method.
void TestServer::RemoveRoute(std::string_view method, std::string_view pattern) {
  impl_->RemoveRoute(method, kApiPrefix + std::string(pattern));
}

std::vector<TestRequest> TestServer::Requests() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->requests_;
}

std::vector<TestRequest> TestServer::RequestsTo(std::string_view method, std::string_view path) const {
  std::vector<TestRequest> out;
  std::lock_guard lock(impl_->mutex_);
  for (const auto& r : impl_->requests_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

void TestServer::ClearRequests() {
  std::lock_guard lock(impl_->mutex_);
  impl_->requests_.clear();
}

int TestServer::HandshakeCount() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->handshakes_;
}

int TestServer::SignatureFailureCount() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->signature_failures_;
}

// Leaves the recorded requests alone; ClearRequests clears those.
void TestServer::ResetCounters() {
  std::lock_guard lock(impl_->mutex_);
  impl_->handshakes_ = 0;
  impl_->signature_failures_ = 0;
}

void TestServer::CloseAllConnections() { impl_->CloseAllConnections(); }

void TestServer::SetKeepAlive(bool keep_alive) {
  std::lock_guard lock(impl_->mutex_);
  impl_->keep_alive_ = keep_alive;
}

void TestServer::Stop() { impl_->Stop(); }

}  // namespace Varnel::Testing
