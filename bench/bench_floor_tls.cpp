// The floor over TLS: OpenSSL straight on a loopback socket, the certificate verified against
// the peers' CA as the controls do, then the same bytes as the plain floor with large reads and
// nothing else (no events, no parsing beyond finding where a reply ends).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench/bench_common.h"

namespace qvbench {
namespace {

constexpr size_t kTlsReadSize = 256 * 1024;
// OpenSSL's own read buffer: as large as the control's (64 KB), which keeps the records being
// decrypted in the processor's cache; a 256 KB one made the floor slower than the control.
constexpr long kTlsReadAhead = 64 * 1024;

std::string OpenSslError(const char* what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::string(what) + ": " + text;
}

// One context per process, as an application keeps it: TLS 1.2 or later, the peer verified
// against the peers' CA alone.
SSL_CTX* Context() {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) Fail(OpenSslError("SSL_CTX_new"));
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // Large reads: OpenSSL takes what the socket holds in one recv (read-ahead), and Receive()
    // then drains the records already in memory into a buffer of 256 KB.
    SSL_CTX_set_read_ahead(c, 1);
    SSL_CTX_set_default_read_buffer_len(c, kTlsReadAhead);
    if (SSL_CTX_load_verify_locations(c, GetServers().ca_file.c_str(), nullptr) != 1) {
      Fail(OpenSslError("SSL_CTX_load_verify_locations"));
    }
    return c;
  }();
  return ctx;
}

class TlsConnection {
 public:
  explicit TlsConnection(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fail("socket failed");
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, GetServers().host.c_str(), &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect failed");
    ssl_ = SSL_new(Context());
    SSL_set_fd(ssl_, fd_);
    // The host is an address literal: the certificate must name that address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), GetServers().host.c_str());
    if (SSL_connect(ssl_) != 1) Fail(OpenSslError("SSL_connect"));
    if (SSL_get_verify_result(ssl_) != X509_V_OK) Fail("the certificate did not verify");
  }
  ~TlsConnection() {
    SSL_free(ssl_);
    close(fd_);
  }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  void SendAll(const std::string& text) {
    size_t written = 0;
    if (SSL_write_ex(ssl_, text.data(), text.size(), &written) != 1 || written != text.size()) {
      Fail(OpenSslError("SSL_write_ex"));
    }
  }
  void ReadLine() {
    tail_.clear();
    while (tail_.size() < 2 || tail_.compare(tail_.size() - 2, 2, "\r\n") != 0) Receive();
  }
  // Reads until the bytes received end with "\r\n.\r\n"; every chunk goes to `sink` if set.
  template <class Sink>
  size_t ReadUntilTerminator(Sink sink) {
    tail_.clear();
    size_t total = 0;
    for (;;) {
      const size_t n = Receive();
      sink(buffer_.get(), n);
      total += n;
      if (tail_.size() >= 5 && tail_.compare(tail_.size() - 5, 5, "\r\n.\r\n") == 0) return total;
    }
  }

 private:
  // One blocking read, then every record that is already in memory, up to the buffer's size:
  // SSL_read_ex hands over at most one record (16 KB) a call.
  size_t Receive() {
    size_t n = 0;
    if (SSL_read_ex(ssl_, buffer_.get(), kTlsReadSize, &n) != 1) Fail(OpenSslError("SSL_read_ex"));
    while (n < kTlsReadSize && SSL_has_pending(ssl_) == 1) {
      size_t more = 0;
      if (SSL_read_ex(ssl_, buffer_.get() + n, kTlsReadSize - n, &more) != 1) break;
      n += more;
    }
    // Only the last few bytes matter for where a reply ends.
    tail_.append(buffer_.get() + (n > 8 ? n - 8 : 0), n > 8 ? 8 : n);
    if (tail_.size() > 16) tail_.erase(0, tail_.size() - 8);
    return n;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::unique_ptr<char[]> buffer_{new char[kTlsReadSize]};
  std::string tail_;
};

void PopSession(benchmark::State& state) {
  MemoryProbe probe;
  size_t bytes = 0;
  for (auto _ : state) {
    TlsConnection c(GetServers().pop3s_port);
    FloorLogin(c, kSessionAccount);
    c.SendAll("STAT\r\n");
    c.ReadLine();
    c.SendAll("RETR 1\r\n");
    bytes = c.ReadUntilTerminator([](const char*, size_t) {});
    c.SendAll("QUIT\r\n");
    c.ReadLine();
  }
  Report(state, probe, static_cast<double>(bytes), 1);
}

void PopRetrToFile(benchmark::State& state) {
  TlsConnection c(GetServers().pop3s_port);
  FloorLogin(c, kLargeAccount);
  const std::string path = GetServers().work_dir + "/capture-floor-tls.eml";
  MemoryProbe probe;
  size_t bytes = 0;
  const auto retrieve = [&] {
    c.SendAll("RETR 1\r\n");
    CaptureFile file(path);
    bytes = c.ReadUntilTerminator([&file](const char* data, size_t n) { file.Write(data, n); });
  };
  retrieve();  // the session's first retrieval: not timed, but its memory counts
  for (auto _ : state) retrieve();
  Report(state, probe, static_cast<double>(bytes), 1);
  c.SendAll("QUIT\r\n");
  c.ReadLine();
}

const Registrar kCases[] = {
    {"p_pop_session_tls", "floor", PopSession, 20, 5},
    {"r_pop_retr_20m_tls", "floor", PopRetrToFile, 10},
};

}  // namespace
}  // namespace qvbench
