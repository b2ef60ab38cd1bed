// The TLS seam for a Windows build without its Schannel channel: every handshake fails, so
// that a requested upgrade never continues in plaintext.
#include "transport/tls.h"

namespace qvmail {
namespace {

class UnavailableChannel : public TlsChannel {
 public:
  TlsResult Handshake(SocketLayer&, SocketHandle, const TlsClientOptions&,
                      std::string* status) override {
    *status = "TLS is not available in this build";
    return TlsResult::kHandshakeFailed;
  }
  int64_t Send(const char*, size_t) override { return -1; }
  int64_t Recv(char*, size_t) override { return 0; }
  size_t Pending() const override { return 0; }
  void Shutdown() override {}
};

}  // namespace

std::unique_ptr<TlsChannel> CreateTlsChannel() { return std::make_unique<UnavailableChannel>(); }

}  // namespace qvmail
