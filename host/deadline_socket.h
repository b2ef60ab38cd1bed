// A socket layer that ends a whole session at a deadline (`qvmail --max-time`), whatever the
// server does: a trickle of one byte at a time, a stall, a send that never drains.
#ifndef QVMAIL_HOST_DEADLINE_SOCKET_H_
#define QVMAIL_HOST_DEADLINE_SOCKET_H_

#include <cstdint>
#include <string>
#include <vector>

#include "transport/socket.h"

namespace qvmail {
namespace host {

// Forwards to `inner` until the deadline. Each blocking call is bounded by the time left (its
// time-out option is lowered to it), and once the deadline has passed every transfer and
// connect fails at once with a time-out (10060) and the clock it reports runs ahead by more
// than any time-out per reading, so that a control's own wait loops end at once too.
class DeadlineSocketLayer : public SocketLayer {
 public:
  explicit DeadlineSocketLayer(SocketLayer& inner) : inner_(inner) {}

  // From now, `ms` milliseconds; 0 means no deadline.
  void SetTimeLimit(uint64_t ms);
  // True once the deadline has passed during a socket call.
  bool expired() const { return expired_; }

  int32_t Startup() override { return inner_.Startup(); }
  void Cleanup() override { inner_.Cleanup(); }
  SocketHandle Open(AddressFamily family) override { return inner_.Open(family); }
  void Close(SocketHandle socket) override { inner_.Close(socket); }
  bool LookupService(const char* name, uint16_t* port) override {
    return inner_.LookupService(name, port);
  }
  bool ResolveHost(const std::string& name, std::vector<std::string>* addresses) override {
    return inner_.ResolveHost(name, addresses);
  }
  bool Connect(SocketHandle socket, const std::string& address, uint16_t port) override;
  bool SetSendTimeout(SocketHandle socket, uint32_t ms) override;
  bool SetRecvTimeout(SocketHandle socket, uint32_t ms) override;
  bool SetNoDelay(SocketHandle socket, bool on) override { return inner_.SetNoDelay(socket, on); }
  bool SetSendCoalescing(SocketHandle socket, bool on) override {
    return inner_.SetSendCoalescing(socket, on);
  }
  bool ShutdownSend(SocketHandle socket) override { return inner_.ShutdownSend(socket); }
  int64_t Send(SocketHandle socket, const char* data, size_t size) override;
  int64_t Recv(SocketHandle socket, char* buffer, size_t size) override;
  int64_t RecvReady(SocketHandle socket, char* buffer, size_t size) override;
  int32_t LastError() override { return expired_error_ ? expired_error_ : inner_.LastError(); }
  uint64_t NowMs() override;

 private:
  // The milliseconds left, at least 1; 0 (and expired_ set) once the deadline has passed.
  uint64_t Left();
  // Lowers the socket's time-out `*set` (the one the control asked for is `asked`) to the time
  // left when that is shorter, and raises it back when it no longer is.
  bool Bound(SocketHandle socket, bool send, uint32_t asked, uint32_t* set);
  bool Fail();

  SocketLayer& inner_;
  uint64_t deadline_ = 0;  // inner_.NowMs() value; 0 for none
  bool expired_ = false;
  int32_t expired_error_ = 0;
  uint64_t skew_ = 0;  // added to the clock after the deadline
  static constexpr uint32_t kUnset = 0xFFFFFFFF;
  uint32_t send_asked_ = 0, recv_asked_ = 0;        // 0: no time-out
  uint32_t send_set_ = kUnset, recv_set_ = kUnset;  // what the socket has now
};

}  // namespace host
}  // namespace qvmail

#endif  // QVMAIL_HOST_DEADLINE_SOCKET_H_
