// CQVPOPCtrl over the platform's TLS channel with its replies cut across TLS records. With
// FastReply each reply, cut into two records at every byte, ends at its protocol end, whole and
// in order, whether the second record comes in the same segment or later; a forged record then
// ends the next receive like a closed connection, handing nothing of it to the host.
//
// The server is the "popcut" port of tests/support/tls_test_server.py (started around this
// program by tests/support/with-tls-test-servers): its cut moves on with every connection.
#include <gtest/gtest.h>

#include <string>

#include "pop/pop_ctrl.h"
#include "tests/pop/pop_test_util.h"
#include "tests/support/tls_test_servers.h"

namespace qvmail {
namespace test {
namespace {

TEST(PopTlsRecords, FastReplyEndsRepliesCutAcrossRecordsAtEveryByte) {
  QV_REQUIRE_TLS_TEST_SERVERS();
  const std::string greeting = "+OK ready\r\n";
  const std::string stat = "+OK 2 320\r\n";
  const std::string list = "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n";
  // The server cuts at 1, 1, 2, 2, ... len(list) - 1: in one write, then with a pause.
  for (size_t connection = 0; connection < 2 * (list.size() - 1); ++connection) {
    SCOPED_TRACE("cut at " + std::to_string(1 + connection / 2) +
                 (connection % 2 == 0 ? ", records joined" : ", records apart"));
    JournaledControl c;
    c.ctrl.SetFastReply(true);
    c.ctrl.SetHostAddress("127.0.0.1");
    ASSERT_EQ(c.ctrl.SetSecurity(kSecurityImplicit), kSOk);
    c.ctrl.SetTrustedCertificates(GetTlsTestServers()->File("ca.pem"));
    c.ctrl.SetMailPort(static_cast<int16_t>(GetTlsTestServers()->ports.at("popcut")));
    c.ctrl.SetRecvTimeout(2000);
    ASSERT_NE(c.ctrl.ConnectToPOPServer(), 0) << c.ctrl.GetSecurityStatus();
    EXPECT_EQ(c.ctrl.greeting_status(), 0);
    EXPECT_EQ(c.ctrl.STAT(), 0);
    EXPECT_EQ(c.ctrl.GetTotalMessages(), 2);
    EXPECT_EQ(c.ctrl.LIST(), 0);
    EXPECT_EQ(c.journal->Packets(), greeting + stat + list);
    c.ctrl.SetRecvTimeout(200);
    EXPECT_EQ(c.ctrl.RSET(), 228);
    EXPECT_EQ(c.journal->Packets(), greeting + stat + list) << "nothing of the forged record";
    c.ctrl.CleanupConnection();
  }
}

}  // namespace
}  // namespace test
}  // namespace qvmail
