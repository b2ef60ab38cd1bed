/*
 * Answers for the network with fixed refusals, and its one piece of state is a clock. Startup
 * succeeds, so a caller gets as far as its first socket or look-up, and that attempt fails with
 * the one code LastError reports. A single shared instance serves the process, so the clock runs
 * on from one fuzz input to the next.
 */
#include "fuzz/offline_socket.h"

namespace qvmail {
namespace fuzz {
namespace {

constexpr int32_t kNetworkDown = 10050;  // WSAENETDOWN

class OfflineSockets : public SocketLayer {
 public:
  int32_t Startup() override { return 0; }
  void Cleanup() override {}
  SocketHandle Open(AddressFamily) override { return kNoSocket; }
  void Close(SocketHandle) override {}
  bool LookupService(const char*, uint16_t*) override { return false; }
  bool ResolveHost(const std::string&, std::vector<std::string>*) override { return false; }
  bool Connect(SocketHandle, const std::string&, uint16_t) override { return false; }
  bool SetSendTimeout(SocketHandle, uint32_t) override { return false; }
  bool SetRecvTimeout(SocketHandle, uint32_t) override { return false; }
  int64_t Send(SocketHandle, const char*, size_t) override { return -1; }
  // Gives -1 and not 0, which on a socket would mean the peer had closed.
  int64_t Recv(SocketHandle, char*, size_t) override { return -1; }
  int64_t RecvReady(SocketHandle, char*, size_t) override { return -1; }
  int32_t LastError() override { return kNetworkDown; }
  // The clock leaps 1000 s a reading: every receive deadline passes at once, nothing waits.
  uint64_t NowMs() override { return now_ += 1000000; }

 private:
  uint64_t now_ = 0;
};

}  // namespace

SocketLayer& OfflineSocketLayer() {
  static OfflineSockets layer;
  return layer;
}

}  // namespace fuzz
}  // namespace qvmail
