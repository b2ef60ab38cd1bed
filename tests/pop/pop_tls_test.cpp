// CQVPOPCtrl over TLS: STLS and implicit TLS against dovecot over IPv4 and IPv6, AUTH, CAPA,
// the certificate refusals of the bad certificates, and refused upgrades against the scripted
// server, which records that no credentials ever reach the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pop/pop_ctrl.h"
#include "tests/pop/pop_test_util.h"
#include "tests/support/peers.h"
#include "tests/support/script_server.h"
#include "tests/support/tls_script_server.h"

namespace qvmail {
namespace test {
namespace {

using Log = std::vector<std::string>;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

class PopTls : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PEERS();
    peers_ = GetPeers();
    ASSERT_NE(peers_->pop3s_port, 0) << "the peers offer no TLS ports";
    ctrl().SetTrustedCertificates(peers_->tls_ca);
    ctrl().SetRecvTimeout(12000);  // a login after another test's failed one is delayed
  }
  CQVPOPCtrl& ctrl() { return c.ctrl; }
  Journal& journal() { return *c.journal; }

  // Aims the control at `host` (a name, or an address when it holds a digit first) by `security`.
  void Aim(const std::string& host, int16_t security) {
    const bool address = !host.empty() && (host[0] == ':' || (host[0] >= '0' && host[0] <= '9'));
    ctrl().SetHostName(address ? "" : host);
    ctrl().SetHostAddress(address ? host : "");
    ASSERT_EQ(ctrl().SetSecurity(security), kSOk);
    ctrl().SetMailPort(static_cast<int16_t>(security == kSecurityImplicit ? peers_->pop3s_port
                                                                           : peers_->pop3_port));
  }

  const Peers* peers_ = nullptr;
  JournaledControl c;
};

struct Route {
  const char* name;
  const char* host;
  int16_t security;
};

class PopTlsRoutes : public PopTls, public ::testing::WithParamInterface<Route> {};

// Every route logs in over TLS, with USER/PASS, AUTH PLAIN and AUTH LOGIN, and the protocol
// text is what the events see.
TEST_P(PopTlsRoutes, LogsInOverTlsWithEveryMethod) {
  const Route& route = GetParam();
  for (const char* how : {"USER", "PLAIN", "LOGIN"}) {
    SCOPED_TRACE(how);
    Aim(route.host, route.security);
    ASSERT_NE(ctrl().ConnectToPOPServer(), 0) << ctrl().GetSecurityStatus();
    EXPECT_TRUE(StartsWith(ctrl().GetSecurityStatus(), "TLSv1.")) << ctrl().GetSecurityStatus();
    EXPECT_TRUE(StartsWith(journal().Packets(), "+OK")) << "the greeting, decrypted";
    if (route.host[0] == ':') {
      EXPECT_EQ(ctrl().GetHostAddress(), "::1");
    }
    ctrl().SetUserName("alice");
    ctrl().SetPassword("alicepw");
    if (std::string(how) == "USER") {
      EXPECT_EQ(ctrl().USER(), 0);
      EXPECT_EQ(ctrl().PASS(), 0);
    } else {
      ASSERT_EQ(ctrl().SetAuthMechanism(how), kSOk);
      EXPECT_EQ(ctrl().AUTH(), 0);
    }
    EXPECT_EQ(ctrl().STAT(), 0);
    EXPECT_EQ(ctrl().QUIT(), 0);
    ASSERT_EQ(ctrl().SetAuthMechanism(""), kSOk);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, PopTlsRoutes,
    ::testing::Values(Route{"StlsByName", "localhost", kSecurityUpgrade},
                      Route{"StlsOverIpv6", "::1", kSecurityUpgrade},
                      Route{"ImplicitByAddress", "127.0.0.1", kSecurityImplicit},
                      Route{"ImplicitOverIpv6", "::1", kSecurityImplicit}),
    [](const ::testing::TestParamInfo<Route>& info) { return info.param.name; });

// CAPA lists the server's capabilities; "" picks PLAIN from its SASL line, after CAPA of its
// own when none is known yet.
TEST_F(PopTls, CapaFillsCapabilitiesAndAuthPicksFromThem) {
  Aim("localhost", kSecurityPlaintext);
  ASSERT_NE(ctrl().ConnectToPOPServer(), 0);
  EXPECT_EQ(ctrl().GetSecurityStatus(), "");
  EXPECT_EQ(ctrl().CAPA(), 0);
  const std::string caps = ctrl().GetCapabilities();
  EXPECT_NE(caps.find("\r\nSTLS\r\n"), std::string::npos) << caps;
  EXPECT_NE(caps.find("SASL PLAIN LOGIN"), std::string::npos) << caps;
  EXPECT_EQ(caps.find("+OK"), std::string::npos);
  ctrl().QUIT();

  Aim("localhost", kSecurityImplicit);
  ASSERT_NE(ctrl().ConnectToPOPServer(), 0);
  EXPECT_EQ(ctrl().GetCapabilities(), "") << "a new session knows nothing yet";
  ctrl().SetUserName("alice");
  ctrl().SetPassword("alicepw");
  journal().Clear();
  EXPECT_EQ(ctrl().AUTH(), 0);
  EXPECT_NE(ctrl().GetCapabilities().find("SASL PLAIN"), std::string::npos);
  EXPECT_NE(journal().Packets().find("+OK Logged in."), std::string::npos);
  ctrl().QUIT();
}

// dovecot refuses a plaintext login from another address (127.0.0.2); with Security 0 the host
// asked for plaintext, so AUTH finds no mechanism offered and sends nothing.
TEST_F(PopTls, PlaintextLoginFromAnotherAddressIsRefused) {
  Aim("127.0.0.2", kSecurityPlaintext);
  ASSERT_NE(ctrl().ConnectToPOPServer(), 0);
  ctrl().SetUserName("alice");
  ctrl().SetPassword("alicepw");
  EXPECT_EQ(ctrl().CAPA(), 0);
  EXPECT_EQ(ctrl().GetCapabilities().find("SASL PLAIN"), std::string::npos);
  journal().Clear();
  EXPECT_EQ(ctrl().AUTH(), 230);
  EXPECT_TRUE(journal().log.empty()) << "nothing sent";
  EXPECT_EQ(ctrl().USER(), 223);
  ctrl().QUIT();

  // Over STLS the same address logs in.
  Aim("127.0.0.2", kSecurityUpgrade);
  ctrl().SetVerifyCertificate(false);  // the certificate names 127.0.0.1, not .2
  ASSERT_NE(ctrl().ConnectToPOPServer(), 0) << ctrl().GetSecurityStatus();
  EXPECT_EQ(ctrl().AUTH(), 0);
  ctrl().QUIT();
}

struct BadCertificate {
  const char* name;
  const char* address;
  int16_t code;
  const char* status;
};

class PopTlsRefusals : public PopTls, public ::testing::WithParamInterface<BadCertificate> {};

// Each bad certificate fails the connect with its code and its words, over STLS and implicit
// TLS alike: the socket is closed and no plaintext session goes on. VerifyCertificate False
// accepts it.
TEST_P(PopTlsRefusals, BadCertificateFailsTheConnect) {
  const BadCertificate& bad = GetParam();
  for (int16_t security : {kSecurityUpgrade, kSecurityImplicit}) {
    SCOPED_TRACE(security);
    Aim(bad.address, security);
    journal().Clear();
    EXPECT_EQ(ctrl().ConnectToPOPServer(), 0);
    EXPECT_EQ(ctrl().GetSecurityStatus(), bad.status);
    const std::string error = "WSAError(" + std::to_string(bad.code) + ")";
    EXPECT_EQ(std::count(journal().log.begin(), journal().log.end(), error), 1) << error;
    EXPECT_EQ(std::count(journal().log.begin(), journal().log.end(), "SocketClosed"), 0);
    ctrl().SetUserName("alice");
    ctrl().SetPassword("alicepw");
    ctrl().SetRecvTimeout(200);  // a command without a socket waits for its time-out
    EXPECT_NE(ctrl().USER(), 0) << "no session goes on";
    ctrl().SetRecvTimeout(12000);

    ctrl().SetVerifyCertificate(false);
    EXPECT_NE(ctrl().ConnectToPOPServer(), 0) << ctrl().GetSecurityStatus();
    EXPECT_TRUE(StartsWith(ctrl().GetSecurityStatus(), "TLSv1."));
    ctrl().QUIT();
    ctrl().SetVerifyCertificate(true);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, PopTlsRefusals,
    ::testing::Values(
        BadCertificate{"Untrusted", "127.0.0.3", 1103,
                       "certificate is not issued by a trusted authority"},
        BadCertificate{"Expired", "127.0.0.4", 1105, "certificate has expired"},
        BadCertificate{"WrongName", "127.0.0.5", 1104,
                       "certificate is for wrong.example, not 127.0.0.5"}),
    [](const ::testing::TestParamInfo<BadCertificate>& info) { return info.param.name; });

// Without the test CA among the trusted roots the good certificate is refused too.
TEST_F(PopTls, OnlyTrustedRootsAreTrusted) {
  Aim("localhost", kSecurityImplicit);
  ctrl().SetTrustedCertificates("");
  EXPECT_EQ(ctrl().ConnectToPOPServer(), 0);
  EXPECT_EQ(ctrl().GetSecurityStatus(), "certificate is not issued by a trusted authority");
  ctrl().SetTrustedCertificates("/nonexistent/ca.pem");
  EXPECT_EQ(ctrl().ConnectToPOPServer(), 0);
  EXPECT_EQ(ctrl().GetSecurityStatus(),
            "cannot read the trusted certificates in /nonexistent/ca.pem");
}

// FastReply over TLS: each reply cut at every byte into two records ends at its protocol end,
// whole and in order, with no byte left waiting in the channel; a forged record afterwards
// ends the next receive like a closed connection, handing nothing of it to the host.
TEST_F(PopTls, FastReplyEndsRepliesCutAcrossRecordsAtEveryByte) {
  const std::string greeting = "+OK ready\r\n";
  const std::string stat = "+OK 2 320\r\n";
  const std::string list = "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n";
  auto cut = [](const std::string& text, size_t at) {
    at = std::min(at, text.size() - 1);
    return std::vector<std::string>{text.substr(0, at), text.substr(at)};
  };
  ctrl().SetFastReply(true);
  for (size_t at = 1; at < list.size(); ++at) {
    SCOPED_TRACE(at);
    TlsScriptServer server(peers_->dir + "/tls/server.pem", peers_->dir + "/tls/server.key");
    ASSERT_TRUE(server.listening());
    server.SendRecords(cut(greeting, at)).ExpectLine().SendRecords(cut(stat, at));
    server.ExpectLine().SendRecords(cut(list, at)).ExpectLine();
    server.SendRaw(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'Z'));
    server.Start();
    Aim("127.0.0.1", kSecurityImplicit);
    ctrl().SetMailPort(server.mail_port());
    ctrl().SetRecvTimeout(2000);
    journal().Clear();
    ASSERT_NE(ctrl().ConnectToPOPServer(), 0) << ctrl().GetSecurityStatus();
    EXPECT_EQ(ctrl().greeting_status(), 0);
    EXPECT_EQ(ctrl().STAT(), 0);
    EXPECT_EQ(ctrl().GetTotalMessages(), 2);
    EXPECT_EQ(ctrl().LIST(), 0);
    EXPECT_EQ(journal().Packets(), greeting + stat + list);
    ctrl().SetRecvTimeout(200);
    EXPECT_EQ(ctrl().RSET(), 228);
    EXPECT_EQ(journal().Packets(), greeting + stat + list) << "nothing of the forged record";
    EXPECT_TRUE(server.WaitDone(5000));
    EXPECT_EQ(server.lines(), (std::vector<std::string>{"STAT\r\n", "LIST \r\n", "RSET\r\n"}));
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
    ctrl().CleanupConnection();
  }
}

// --- Refused upgrades, against the scripted server ---------------------------------------

class PopUpgradeScript : public ::testing::Test {
 protected:
  PopUpgradeScript() {
    ctrl().SetHostName("");
    ctrl().SetHostAddress("127.0.0.1");
    ctrl().SetMailPort(server.mail_port());
    ctrl().SetUserName("alice");
    ctrl().SetPassword("alicepw");
    ctrl().SetRecvTimeout(1500);
    EXPECT_EQ(ctrl().SetSecurity(kSecurityUpgrade), kSOk);
  }
  CQVPOPCtrl& ctrl() { return c.ctrl; }
  Journal& journal() { return *c.journal; }

  // Connects (expecting the refusal) and then tries to log in anyway, as a careless host might.
  void ConnectAndTryToLogIn() {
    ASSERT_TRUE(server.listening());
    server.Start();
    EXPECT_EQ(ctrl().ConnectToPOPServer(), 0);
    ctrl().USER();
    ctrl().PASS();
    ctrl().AUTH();
    EXPECT_TRUE(server.WaitDone(5000));
    const std::string wire = server.received();
    EXPECT_EQ(wire.find("alice"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("YWxpY2"), std::string::npos) << wire;  // "alice" in base64
  }

  ScriptServer server;
  JournaledControl c;
};

TEST_F(PopUpgradeScript, ServerWithoutStlsClosesTheConnection) {
  server.Send("+OK ready\r\n").Expect("STLS\r\n").Send("-ERR unknown command\r\n").DrainUntilClose();
  ConnectAndTryToLogIn();
  EXPECT_EQ(ctrl().GetSecurityStatus(), "server refused STLS: -ERR unknown command");
  EXPECT_EQ(std::count(journal().log.begin(), journal().log.end(), "WSAError(1101)"), 1);
  EXPECT_EQ(server.received(), "STLS\r\n");
}

struct BrokenHandshake {
  const char* name;
  const char* after_ok;  // what the server sends once it agreed
  enum { kClose, kDrain, kStall } then;
  const char* status;
};

class PopBrokenHandshake : public PopUpgradeScript,
                           public ::testing::WithParamInterface<BrokenHandshake> {};

TEST_P(PopBrokenHandshake, FailsWith1102AndSendsNoCredentials) {
  const BrokenHandshake& b = GetParam();
  server.Send("+OK ready\r\n").Expect("STLS\r\n").Send("+OK Begin TLS negotiation now.\r\n");
  server.Pause(100);
  if (*b.after_ok != '\0') server.Send(b.after_ok);
  if (b.then == BrokenHandshake::kClose) server.Close();
  if (b.then == BrokenHandshake::kDrain) server.DrainUntilClose();  // so the garbage is read
  if (b.then == BrokenHandshake::kStall) server.Stall();
  ConnectAndTryToLogIn();
  EXPECT_EQ(ctrl().GetSecurityStatus(), b.status);
  EXPECT_EQ(std::count(journal().log.begin(), journal().log.end(), "WSAError(1102)"), 1);
  server.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PopBrokenHandshake,
    ::testing::Values(
        BrokenHandshake{"DropsMidHandshake", "", BrokenHandshake::kClose,
                        "server closed the connection during the TLS handshake"},
        BrokenHandshake{"AnswersWithGarbage", "+OK this is not TLS at all\r\n",
                        BrokenHandshake::kDrain, "server did not answer with TLS"},
        BrokenHandshake{"Stalls", "", BrokenHandshake::kStall, "TLS handshake timed out"}),
    [](const ::testing::TestParamInfo<BrokenHandshake>& info) { return info.param.name; });

}  // namespace
}  // namespace test
}  // namespace qvmail
