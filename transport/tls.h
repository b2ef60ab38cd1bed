// transport/tls.h
#ifndef QVMAIL_TRANSPORT_TLS_H_
#define QVMAIL_TRANSPORT_TLS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/socket.h"

namespace qvmail {
enum class TlsResult : int16_t {
  kOk = 0,
  kHandshakeFailed = 1102,  // protocol failure, garbage, a close or time-out mid-handshake
  kUntrusted = 1103,        // the chain leads to no trusted root
  kNameMismatch = 1104,     // the certificate does not name the host
  kNotValidNow = 1105,      // expired or not yet valid
};
struct TlsClientOptions {
  std::string server_name;   // DNS name or IPv4/IPv6 text to verify against (and, for names, SNI)
  bool verify = true;        // false: no chain, date or name checks (tests only)
  std::string trusted_file;  // PEM file of extra trusted roots; empty: the platform's store only
  int32_t timeout_ms = 30000;  // bound on the whole handshake
};
class TlsChannel {
 public:
  virtual ~TlsChannel() = default;
  // The client handshake over a connected `socket`, every byte through `sockets` (its Send and
  // Recv). *status: "TLSv1.2 ..."-style text (protocol and cipher) on success, the reason in
  // words on failure.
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
std::unique_ptr<TlsChannel> CreateTlsChannel();  // OpenSSL on Linux, Schannel on Windows
}  // namespace qvmail

#endif  // QVMAIL_TRANSPORT_TLS_H_
