// A socket layer that forwards to another, remembers the last line sent (so that a refusal can
// name the command it answers) and, for `qvmail -v`, writes every block sent to a trace stream.
// The argument of a POP3 PASS command is masked in both.
#ifndef QVMAIL_HOST_TRACING_SOCKET_H_
#define QVMAIL_HOST_TRACING_SOCKET_H_

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "transport/socket.h"

namespace qvmail {
namespace host {

// Writes `text` to `out` as trace lines: each line of it (up to its CR LF or LF) after
// `prefix`, other control bytes as \xHH. A text without a final line end still ends its line.
void TraceLines(std::FILE* out, const char* prefix, const std::string& text);

class TracingSocketLayer : public SocketLayer {
 public:
  // `inner` and `out` must outlive this layer; a null `out` traces nothing.
  TracingSocketLayer(SocketLayer& inner, std::FILE* out) : inner_(inner), out_(out) {}

  int32_t Startup() override { return inner_.Startup(); }
  void Cleanup() override { inner_.Cleanup(); }
  SocketHandle Open(AddressFamily family) override { return inner_.Open(family); }
  void Close(SocketHandle socket) override {
    tls_sockets_.erase(socket);
    inner_.Close(socket);
  }
  bool LookupService(const char* name, uint16_t* port) override {
    return inner_.LookupService(name, port);
  }
  bool ResolveHost(const std::string& name, std::vector<std::string>* addresses) override {
    return inner_.ResolveHost(name, addresses);
  }
  bool Connect(SocketHandle socket, const std::string& address, uint16_t port) override;
  bool SetSendTimeout(SocketHandle socket, uint32_t ms) override {
    return inner_.SetSendTimeout(socket, ms);
  }
  bool SetNoDelay(SocketHandle socket, bool on) override { return inner_.SetNoDelay(socket, on); }
  bool SetSendCoalescing(SocketHandle socket, bool on) override {
    return inner_.SetSendCoalescing(socket, on);
  }
  bool ShutdownSend(SocketHandle socket) override { return inner_.ShutdownSend(socket); }
  bool SetRecvTimeout(SocketHandle socket, uint32_t ms) override {
    return inner_.SetRecvTimeout(socket, ms);
  }
  int64_t Send(SocketHandle socket, const char* data, size_t size) override;
  int64_t Recv(SocketHandle socket, char* buffer, size_t size) override;
  int64_t RecvReady(SocketHandle socket, char* buffer, size_t size) override;
  // Over TLS the protocol text comes here, and the records that Send sees are not traced.
  void OnTlsBegin(SocketHandle socket) override;
  void OnTlsHandshake(SocketHandle socket, bool ok, const std::string& status) override;
  void OnTlsText(SocketHandle socket, bool sent, const char* data, size_t size) override;
  int32_t LastError() override { return inner_.LastError(); }
  uint64_t NowMs() override { return inner_.NowMs(); }

  // The text as the trace shows it, also when a line is sent in several blocks: the rest of
  // every line that begins with "PASS ", "AUTH PLAIN " or "AUTH XOAUTH2 " becomes "****", and
  // so does every line sent in a SASL exchange (after an AUTH line, until the server answers
  // with anything but a challenge).
  std::string Mask(std::string_view text);

  // The last complete line sent, masked, without its line end, clipped to kLineLimit; for a
  // response in a SASL exchange, its AUTH line.
  const std::string& last_line() const { return last_line_; }

  static constexpr size_t kLineLimit = 512;

 private:
  void Sent(const char* data, size_t size);
  // Mask's work: the masked text appended to *out, or (null) only the state followed.
  void MaskInto(std::string_view text, std::string* out);
  void Received(const char* data, size_t size);
  void KeepLastLine(const char* data, size_t size);
  static void AppendLimited(std::string* line, const char* data, size_t size);

  SocketLayer& inner_;
  std::FILE* out_;
  bool at_line_start_ = true;
  bool masking_ = false;    // inside a masked line whose end has not been sent yet
  bool auth_line_ = false;  // the line being sent is an AUTH command
  bool sasl_ = false;       // a SASL exchange is under way: the client's lines are secrets
  std::string pending_;     // the start of a line too short yet to tell whether it is masked
  std::set<SocketHandle> tls_sockets_;
  std::string current_line_;
  std::string last_line_;
  std::string auth_command_;  // the last AUTH line, masked: what a SASL response answers
};

}  // namespace host
}  // namespace qvmail

#endif  // QVMAIL_HOST_TRACING_SOCKET_H_
