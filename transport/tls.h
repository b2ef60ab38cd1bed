// The TLS seam: one client channel over a connected socket of the socket seam, below
// Connection. tls_openssl.cpp implements it on Linux, tls_schannel.cpp on Windows.
#ifndef QVMAIL_TRANSPORT_TLS_H_
#define QVMAIL_TRANSPORT_TLS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/socket.h"

namespace qvmail {

// The outcome of a client handshake, numbered in the connect-failure series that the controls
// report through WSAError.
enum class TlsResult : int16_t {
  kOk = 0,
  kHandshakeFailed = 1102,  // protocol failure, garbage, a close or time-out mid-handshake
  kUntrusted = 1103,        // the chain leads to no trusted root
  kNameMismatch = 1104,     // the certificate does not name the host
  kNotValidNow = 1105,      // expired or not yet valid
};

// The WSAError code of a server that does not offer the upgrade or refuses it (the series of
// TlsResult, raised by the protocol code rather than by a handshake).
constexpr int16_t kTlsUpgradeRefused = 1101;

struct TlsClientOptions {
  std::string server_name;     // DNS name or IPv4/IPv6 text to verify against (and, for names, SNI)
  bool verify = true;          // false: no chain, date or name checks (tests only)
  std::string trusted_file;    // PEM file of extra trusted roots; empty: the platform's store only
  int32_t timeout_ms = 30000;  // bound on the whole handshake
};

class TlsChannel {
 public:
  virtual ~TlsChannel() = default;
  // The client handshake over a connected `socket`, every byte through `sockets` (its Send and
  // Recv), so that no write raises SIGPIPE and a test's socket layer sees the records. *status:
  // "TLSv1.3 TLS_AES_256_GCM_SHA384"-style text on success, the reason in words on failure.
  virtual TlsResult Handshake(SocketLayer& sockets, SocketHandle socket,
                              const TlsClientOptions& options, std::string* status) = 0;
  // After a successful handshake, the contracts of SocketLayer::Send/Recv: a count; 0 when the
  // peer closed; -1 on failure or when the socket's receive time-out expired (the channel stays
  // usable then). A bad record or a close without close_notify never yields corrupted bytes.
  // Recv hands out bytes already decrypted before it reads the socket.
  virtual int64_t Send(const char* data, size_t size) = 0;
  virtual int64_t Recv(char* buffer, size_t size) = 0;
  virtual size_t Pending() const = 0;  // decrypted bytes held, readable without a socket read
  virtual void Shutdown() = 0;         // close_notify, best effort, without waiting
};

// The platform's channel: OpenSSL on Linux (tls_openssl.cpp), Schannel on Windows (tls_schannel.cpp).
std::unique_ptr<TlsChannel> CreateTlsChannel();

// True when `text` is an IPv4 dotted quad or IPv6 address text (checked as IP SANs, sent
// without SNI), false for a DNS name.
bool IsIpLiteral(const std::string& text);

}  // namespace qvmail

#endif  // QVMAIL_TRANSPORT_TLS_H_
