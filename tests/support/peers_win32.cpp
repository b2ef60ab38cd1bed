// The Windows build of the tests has no peers: the servers run on the Linux side and
// `scripts/peers` (a Linux shell script) cannot be started from a Windows process, so every
// test that needs them is skipped there, even under QVMAIL_REQUIRE_PEERS=1. Keep the
// functions in step with peers.h.
#include "tests/support/peers.h"

namespace qvmail {
namespace test {

const Peers* GetPeers() { return nullptr; }

bool PeersRequired() { return false; }

bool DeliverMessage(const std::string&, const std::string&, std::string*) { return false; }

bool WaitForMail(const std::string&, int, double) { return false; }

int CountMail(const std::string&) { return -1; }

PrivatePeers::PrivatePeers(bool) : error_("scripts/peers does not run on Windows") {}
PrivatePeers::~PrivatePeers() = default;
bool PrivatePeers::Deliver(const std::string&, const std::string&) { return false; }
bool PrivatePeers::WaitMail(const std::string&, int, double) { return false; }
std::vector<std::string> PrivatePeers::Mailbox(const std::string&) const { return {}; }

}  // namespace test
}  // namespace qvmail
