/*
 * Plays a queue of steps to one loopback client over TLS. The constructor claims a port and
 * listens, the step methods append to steps_, and Start hands the queue to a thread that accepts
 * one connection, shakes hands and works through the steps until one fails or drops the
 * connection. That thread reads steps_ without a lock, so the queue has to be complete before
 * Start. Lines read and failures cross back to the test under mutex_, and done_ signals the
 * script's end.
 */
#include "tests/support/tls_script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

namespace qvmail {
namespace test {
namespace {

// Bounds the wait for a client and, as a 20 s socket timeout, each blocking receive or send.
constexpr int kStepCapMs = 20000;

}  // namespace

TlsScriptServer::TlsScriptServer(const std::string& cert_file, const std::string& key_file)
    : cert_file_(cert_file), key_file_(key_file) {
  // The process id picks the first port to try, so parallel runs tend to start apart: id 12345
  // tries 22345, then 22352. Staying below 32000 keeps mail_port() positive.
  for (uint16_t port = 20000 + static_cast<uint16_t>(getpid() % 5000); port < 32000; port += 7) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0) {
      listen_fd_ = fd;
      port_ = port;
      return;
    }
    close(fd);
  }
}

TlsScriptServer::~TlsScriptServer() {
  // The join comes before the close because Run still polls and accepts on listen_fd_.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

TlsScriptServer& TlsScriptServer::SendRecords(const std::vector<std::string>& pieces) {
  steps_.push_back({Step::kRecords, pieces});
  return *this;
}
TlsScriptServer& TlsScriptServer::ExpectLine() {
  steps_.push_back({Step::kLine, {}});
  return *this;
}
TlsScriptServer& TlsScriptServer::SendRaw(const std::string& bytes) {
  steps_.push_back({Step::kRaw, {bytes}});
  return *this;
}
TlsScriptServer& TlsScriptServer::Drop() {
  steps_.push_back({Step::kDrop, {}});
  return *this;
}

void TlsScriptServer::Start() { thread_ = std::thread([this] { Run(); }); }

std::vector<std::string> TlsScriptServer::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}
std::vector<std::string> TlsScriptServer::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

bool TlsScriptServer::WaitDone(int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done_;
}

void TlsScriptServer::Fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(what);
}

void TlsScriptServer::Run() {
  // Sets done_ on every way out of Run, early returns included. It is destroyed last, so a test
  // that sees done_ also finds errors_ complete.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = true; }
  } done{done_};
  pollfd p{listen_fd_, POLLIN, 0};
  if (poll(&p, 1, kStepCapMs) != 1) return Fail("no connection");
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Fail("accept failed");
  timeval tv{kStepCapMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  // Small records go out at once instead of waiting for the client to acknowledge earlier ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL* ssl = nullptr;
  bool dropped = false;
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_file_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file_.c_str(), SSL_FILETYPE_PEM) != 1) {
    Fail("cannot load the certificate");
  } else {
    // No session tickets: the client reads nothing but the script's records.
    SSL_CTX_set_num_tickets(ctx, 0);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      Fail("handshake failed");
    } else {
      for (const Step& step : steps_) {
        bool ok = true;
        switch (step.kind) {
          case Step::kRecords:
            // A piece above 16384 bytes, TLS's limit for one record, would be split. After a
            // failed write the other pieces are skipped.
            for (const std::string& piece : step.pieces) {
              ok = ok && SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) ==
                             static_cast<int>(piece.size());
            }
            if (!ok) Fail("write failed");
            break;
          case Step::kLine: {
            std::string line;
            char c = 0;
            while (ok && c != '\n') {
              ok = SSL_read(ssl, &c, 1) == 1;
              if (ok) line += c;
            }
            // Fail takes mutex_ itself, so it has to run before the lock below. A partial line is
            // still recorded.
            if (!ok) Fail("no line");
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
            break;
          }
          case Step::kRaw:
            // Writing to fd bypasses ssl, so the client's TLS layer parses these bytes as a
            // record. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
            ok = send(fd, step.pieces[0].data(), step.pieces[0].size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(step.pieces[0].size());
            if (!ok) Fail("raw write failed");
            break;
          case Step::kDrop:
            dropped = true;
            break;
        }
        // The breaks above leave only the switch; this one ends the script.
        if (!ok || dropped) break;
      }
      if (!dropped) SSL_shutdown(ssl);
    }
  }
  if (ssl != nullptr) SSL_free(ssl);
  if (ctx != nullptr) SSL_CTX_free(ctx);
  ERR_clear_error();
  close(fd);
}

}  // namespace test
}  // namespace qvmail
