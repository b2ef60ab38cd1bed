// A socket layer that plays one server's side from a script, on a clock of its own: the
// server's bytes arrive at set times, a receive that finds nothing waits out its time-out in an
// instant, and nothing leaves the process. For the targets that drive whole sessions.
//
// Script text: the server's bytes as they are sent, except that byte 0x01 followed by a byte
// B pauses (B % 32) * 100 ms before the next ones, and byte 0x02 ends the script with a close
// (without one the server stays silent but connected).
#ifndef QVMAIL_FUZZ_SCRIPTED_SOCKET_H_
#define QVMAIL_FUZZ_SCRIPTED_SOCKET_H_

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "transport/socket.h"
#include "transport/wsa_errors.h"

namespace qvmail {
namespace fuzz {

class ScriptedSocketLayer : public SocketLayer {
 public:
  explicit ScriptedSocketLayer(std::string_view script) {
    uint64_t at = 0;
    std::string data;
    auto flush = [&] {
      if (!data.empty()) pieces_.push_back({at, data});
      data.clear();
    };
    for (size_t i = 0; i < script.size(); ++i) {
      const char c = script[i];
      if (c == '\x01' && i + 1 < script.size()) {
        flush();
        at += static_cast<uint64_t>(static_cast<uint8_t>(script[++i]) % 32) * 100;
      } else if (c == '\x02') {
        closes_ = true;
        break;
      } else {
        data.push_back(c);
        sent_.push_back(c);
      }
    }
    flush();
  }

  // Every byte of data the script holds, in order.
  const std::string& script_data() const { return sent_; }
  // What the client sent.
  const std::string& received() const { return received_; }

  int32_t Startup() override { return 0; }
  void Cleanup() override {}
  SocketHandle Open(AddressFamily) override { return open_ ? kNoSocket : (open_ = true, 7); }
  void Close(SocketHandle) override { open_ = false; }
  bool LookupService(const char*, uint16_t* port) override { return *port = 110, true; }
  bool ResolveHost(const std::string&, std::vector<std::string>* addresses) override {
    *addresses = {"127.0.0.1"};
    return true;
  }
  bool Connect(SocketHandle, const std::string&, uint16_t) override { return true; }
  bool SetSendTimeout(SocketHandle, uint32_t) override { return true; }
  bool SetRecvTimeout(SocketHandle, uint32_t ms) override { return recv_timeout_ = ms, true; }
  int64_t Send(SocketHandle, const char* data, size_t size) override {
    if (!open_) return Fail(kWsaENotSock);
    received_.append(data, std::min<size_t>(size, 1 << 20));
    return static_cast<int64_t>(size);
  }
  int64_t Recv(SocketHandle, char* buffer, size_t size) override {
    // A receive that fails at once takes the time of the caller's pause before its next try.
    if (!open_) return Elapse(10), Fail(kWsaENotSock);
    if (!pieces_.empty() && pieces_.front().at <= now_ + recv_timeout_) {
      now_ = std::max(now_, pieces_.front().at);
      return Take(buffer, size);
    }
    if (pieces_.empty() && closes_) return Elapse(10), 0;
    Elapse(recv_timeout_ == 0 ? 1000 : recv_timeout_);
    return Fail(kWsaETimedOut);
  }
  int64_t RecvReady(SocketHandle, char* buffer, size_t size) override {
    if (!open_) return Fail(kWsaENotSock);
    if (!pieces_.empty() && pieces_.front().at <= now_) return Take(buffer, size);
    if (pieces_.empty() && closes_) return 0;
    return Fail(kWsaEWouldBlock);
  }
  int32_t LastError() override { return error_; }
  // A reading costs a millisecond, so that every wait ends.
  uint64_t NowMs() override { return ++now_; }

 private:
  struct Piece {
    uint64_t at;
    std::string bytes;
  };

  void Elapse(uint64_t ms) { now_ += ms; }
  int64_t Fail(int32_t error) {
    error_ = error;
    return -1;
  }
  int64_t Take(char* buffer, size_t size) {
    Piece& piece = pieces_.front();
    const size_t n = std::min(size, piece.bytes.size());
    std::memcpy(buffer, piece.bytes.data(), n);
    piece.bytes.erase(0, n);
    if (piece.bytes.empty()) pieces_.pop_front();
    error_ = 0;
    return static_cast<int64_t>(n);
  }

  std::deque<Piece> pieces_;
  bool closes_ = false;
  bool open_ = false;
  std::string sent_;
  std::string received_;
  uint64_t now_ = 0;
  uint32_t recv_timeout_ = 0;
  int32_t error_ = 0;
};

}  // namespace fuzz
}  // namespace qvmail

#endif  // QVMAIL_FUZZ_SCRIPTED_SOCKET_H_
