#include "host/deadline_socket.h"

#include <algorithm>

#include "transport/wsa_errors.h"

namespace qvmail {
namespace host {

void DeadlineSocketLayer::SetTimeLimit(uint64_t ms) {
  deadline_ = ms == 0 ? 0 : inner_.NowMs() + ms;
  expired_ = false;
  expired_error_ = 0;
}

uint64_t DeadlineSocketLayer::Left() {
  if (expired_) return 0;
  const uint64_t now = inner_.NowMs();
  if (now >= deadline_) {
    expired_ = true;
    return 0;
  }
  return deadline_ - now;
}

bool DeadlineSocketLayer::Fail() {
  expired_ = true;
  expired_error_ = kWsaETimedOut;
  return false;
}

bool DeadlineSocketLayer::Bound(SocketHandle socket, bool send, uint32_t asked, uint32_t* set) {
  uint32_t want = asked;
  if (deadline_ != 0) {
    const uint64_t left = Left();
    if (left == 0) return Fail();
    if (asked == 0 || left < asked) {
      want = static_cast<uint32_t>(std::min<uint64_t>(left, 0xFFFFFFFEu));
    }
  }
  if (want == *set) return true;
  const bool ok = send ? inner_.SetSendTimeout(socket, want) : inner_.SetRecvTimeout(socket, want);
  *set = ok ? want : kUnset;
  return true;
}

bool DeadlineSocketLayer::Connect(SocketHandle socket, const std::string& address, uint16_t port) {
  // A new socket has the platform's time-outs; a blocking connect waits for the send time-out.
  send_set_ = recv_set_ = kUnset;
  if (deadline_ != 0 && !Bound(socket, true, 0, &send_set_)) return false;
  const bool ok = inner_.Connect(socket, address, port);
  if (!ok && deadline_ != 0 && Left() == 0) return Fail();
  return ok;
}

bool DeadlineSocketLayer::SetSendTimeout(SocketHandle socket, uint32_t ms) {
  send_asked_ = ms;
  if (deadline_ != 0) return true;  // applied, bounded, by the next Send
  const bool ok = inner_.SetSendTimeout(socket, ms);
  send_set_ = ok ? ms : kUnset;
  return ok;
}

bool DeadlineSocketLayer::SetRecvTimeout(SocketHandle socket, uint32_t ms) {
  recv_asked_ = ms;
  if (deadline_ != 0) return true;  // applied, bounded, by the next Recv
  const bool ok = inner_.SetRecvTimeout(socket, ms);
  recv_set_ = ok ? ms : kUnset;
  return ok;
}

int64_t DeadlineSocketLayer::Send(SocketHandle socket, const char* data, size_t size) {
  if (deadline_ == 0) return inner_.Send(socket, data, size);
  if (!Bound(socket, true, send_asked_, &send_set_)) return -1;
  const int64_t n = inner_.Send(socket, data, size);
  if (n < 0 && Left() == 0) Fail();
  return n;
}

int64_t DeadlineSocketLayer::Recv(SocketHandle socket, char* buffer, size_t size) {
  if (deadline_ == 0) return inner_.Recv(socket, buffer, size);
  if (!Bound(socket, false, recv_asked_, &recv_set_)) return -1;
  const int64_t n = inner_.Recv(socket, buffer, size);
  if (n < 0 && Left() == 0) Fail();
  return n;
}

int64_t DeadlineSocketLayer::RecvReady(SocketHandle socket, char* buffer, size_t size) {
  // It never waits, so it needs no bound; past the deadline it fails like every transfer.
  if (deadline_ != 0 && Left() == 0) {
    Fail();
    return -1;
  }
  return inner_.RecvReady(socket, buffer, size);
}

uint64_t DeadlineSocketLayer::NowMs() {
  // Past the deadline every reading lies further ahead than any time-out (at most 2^31 ms)
  // from the one before, so that every wait computed from the clock is already over.
  if (expired_) skew_ += uint64_t{1} << 32;
  return inner_.NowMs() + skew_;
}

}  // namespace host
}  // namespace qvmail
