// CQVSMTPCtrl over TLS: STARTTLS and implicit TLS against exim over IPv4 and IPv6, EHLO's
// Capabilities, AUTH, SendMail with AUTH over STARTTLS retrieved over implicit TLS byte for
// byte, the refused certificate, and refused upgrades against the scripted server, which
// records that nothing but EHLO and STARTTLS reach the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "pop/pop_ctrl.h"
#include "smtp/smtp_ctrl.h"
#include "smtp/smtp_text.h"
#include "tests/smtp/smtp_test_util.h"
#include "tests/support/peers.h"
#include "tests/support/script_server.h"
#include "transport/sasl.h"

namespace qvmail {
namespace test {
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

class SmtpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PEERS();
    peers_ = GetPeers();
    ASSERT_NE(peers_->smtps_port, 0) << "the peers offer no TLS ports";
    t_.ctrl.SetTrustedCertificates(peers_->tls_ca);
    t_.ctrl.SetRecvTimeout(5000);
  }
  CQVSMTPCtrl& ctrl() { return t_.ctrl; }

  void Aim(const std::string& address, uint16_t port, int16_t security) {
    ctrl().SetHostName(address == "localhost" ? address : "");
    ctrl().SetHostAddress(address == "localhost" ? "" : address);
    ctrl().SetMailPort(static_cast<int16_t>(port));
    ASSERT_EQ(ctrl().SetSecurity(security), kSOk);
  }

  const Peers* peers_ = nullptr;
  TestControl t_{0};
};

struct Route {
  const char* name;
  const char* host;
  int16_t security;
  bool submission;  // else the SMTP port (STARTTLS) or the implicit-TLS port
};

class SmtpTlsRoutes : public SmtpTls, public ::testing::WithParamInterface<Route> {};

// Every route greets again over TLS with EHLO, sees AUTH offered (never before TLS) and logs in
// with PLAIN and with LOGIN.
TEST_P(SmtpTlsRoutes, EhloOverTlsOffersAuthAndBothMechanismsLogIn) {
  const Route& r = GetParam();
  const uint16_t port = r.security == kSecurityImplicit ? peers_->smtps_port
                        : r.submission                  ? peers_->submission_port
                                                        : peers_->smtp_port;
  for (const char* mechanism : {"PLAIN", "LOGIN"}) {
    SCOPED_TRACE(mechanism);
    Aim(r.host, port, r.security);
    ASSERT_NE(ctrl().ConnectToSMTPServer(), 0) << ctrl().GetSecurityStatus();
    EXPECT_TRUE(StartsWith(ctrl().GetSecurityStatus(), "TLSv1.")) << ctrl().GetSecurityStatus();
    EXPECT_EQ(ctrl().GetCapabilities(), "") << "known before TLS only, so forgotten";
    EXPECT_EQ(ctrl().EHLO(), 0);
    EXPECT_TRUE(HasEhloKeyword(ctrl().GetCapabilities(), "AUTH")) << ctrl().GetCapabilities();
    EXPECT_FALSE(HasEhloKeyword(ctrl().GetCapabilities(), "STARTTLS"));
    ctrl().SetUserName("alice");
    ctrl().SetPassword("alicepw");
    ASSERT_EQ(ctrl().SetAuthMechanism(mechanism), kSOk);
    EXPECT_EQ(ctrl().AUTH(), 0);
    EXPECT_EQ(ctrl().QUIT(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, SmtpTlsRoutes,
    ::testing::Values(Route{"StartTlsOnSmtpByName", "localhost", kSecurityUpgrade, false},
                      Route{"StartTlsOnSubmissionOverIpv6", "::1", kSecurityUpgrade, true},
                      Route{"ImplicitByAddress", "127.0.0.1", kSecurityImplicit, false},
                      Route{"ImplicitOverIpv6", "::1", kSecurityImplicit, false}),
    [](const ::testing::TestParamInfo<Route>& info) { return info.param.name; });

// In the clear exim offers STARTTLS and no AUTH; AUTH with "" then sends nothing, and a wrong
// password over TLS gets exim's refusal.
TEST_F(SmtpTls, PlaintextEhloOffersStartTlsButNoAuth) {
  Aim("127.0.0.1", peers_->smtp_port, kSecurityPlaintext);
  ASSERT_NE(ctrl().ConnectToSMTPServer(), 0);
  EXPECT_EQ(ctrl().EHLO(), 0);
  EXPECT_TRUE(HasEhloKeyword(ctrl().GetCapabilities(), "STARTTLS")) << ctrl().GetCapabilities();
  EXPECT_FALSE(HasEhloKeyword(ctrl().GetCapabilities(), "AUTH"));
  ctrl().SetUserName("alice");
  ctrl().SetPassword("alicepw");
  const size_t events = t_.log->events.size();
  EXPECT_EQ(ctrl().AUTH(), -1);
  EXPECT_EQ(t_.log->events.size(), events) << "nothing sent";
  ctrl().QUIT();

  Aim("127.0.0.1", peers_->smtps_port, kSecurityImplicit);
  ASSERT_NE(ctrl().ConnectToSMTPServer(), 0);
  EXPECT_EQ(ctrl().EHLO(), 0);
  ctrl().SetPassword("wrong");
  EXPECT_EQ(ctrl().AUTH(), 535);
  ctrl().QUIT();
}

TEST_F(SmtpTls, ExpiredCertificateFailsTheConnect) {
  Aim("127.0.0.4", peers_->submission_port, kSecurityUpgrade);
  EXPECT_EQ(ctrl().ConnectToSMTPServer(), 0);
  EXPECT_EQ(ctrl().GetSecurityStatus(), "certificate has expired");
  EXPECT_EQ(t_.log->Count("WSAError:1105"), 1);
  EXPECT_EQ(ctrl().SendMail(), -1);
  EXPECT_EQ(t_.log->Count("WSAError:1105"), 2);
}

// SendMail with AUTH over STARTTLS on the submission port; the message comes back over implicit
// TLS byte for byte.
TEST_F(SmtpTls, SendMailWithAuthOverStartTlsRetrievedOverImplicitTls) {
  std::random_device seed;
  const std::string subject = "tls " + std::to_string(seed());
  const std::string body = "Over TLS.\r\n.a dotted line\r\n" + std::string(40000, 'x') + "\r\nend";
  Aim("localhost", peers_->submission_port, kSecurityUpgrade);
  ctrl().SetUserName("alice");
  ctrl().SetPassword("alicepw");
  ctrl().SetSender("alice@test.example");
  ctrl().SetRecipient("erin@test.example");
  ctrl().SetMessageSubject(subject);
  ctrl().SetMessageBody(body);
  ASSERT_EQ(ctrl().SendMail(), 0) << ctrl().GetSecurityStatus();
  const std::string seen = t_.log->Received();
  EXPECT_NE(seen.find("235 Authentication succeeded"), std::string::npos) << seen;
  // Other tests share the mailbox: look for the subject, in new sessions until it is there.
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    SilentSoundPlayer silent;
    CQVPOPCtrl pop(PlatformSocketLayer(), &silent);
    pop.OnResetState();
    pop.SetHostAddress("::1");
    pop.SetMailPort(static_cast<int16_t>(peers_->pop3s_port));
    ASSERT_EQ(pop.SetSecurity(kSecurityImplicit), kSOk);
    pop.SetTrustedCertificates(peers_->tls_ca);
    pop.SetRecvTimeout(12000);
    pop.SetUserName("erin");
    pop.SetPassword("erinpw");
    ASSERT_NE(pop.ConnectToPOPServer(), 0) << pop.GetSecurityStatus();
    ASSERT_EQ(pop.AUTH(), 0);
    ASSERT_EQ(pop.STAT(), 0);
    for (int n = pop.GetTotalMessages(); n >= 1 && !found; --n) {
      pop.SetMessageNumber(std::to_string(n));
      if (pop.RETR() != 0 || pop.GetMessageSubject() != subject) continue;
      found = true;
      EXPECT_TRUE(pop.GetMessageBody() == "\r\n" + body + "\r\n") << pop.GetMessageBody().size();
      pop.DELE();
    }
    pop.QUIT();
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(found);
}

// --- Refused upgrades and SendMail's rules, against the scripted server -------------------

struct Refusal {
  const char* name;
  const char* ehlo_reply;
  const char* starttls_reply;  // null: STARTTLS is not to be sent
  const char* status;
};

class SmtpUpgradeScript : public ::testing::TestWithParam<Refusal> {};

// A server that does not offer STARTTLS, or refuses it, ends the session: SendMail sends
// nothing after EHLO (and STARTTLS), no credentials, no mail.
TEST_P(SmtpUpgradeScript, RefusedUpgradeEndsTheSessionBeforeAnyCredentials) {
  const Refusal& r = GetParam();
  ScriptServer server;
  ASSERT_TRUE(server.listening());
  server.Send("220 ready\r\n").Expect("EHLO client.test\r\n").Send(r.ehlo_reply);
  if (r.starttls_reply != nullptr) server.Expect("STARTTLS\r\n").Send(r.starttls_reply);
  server.DrainUntilClose();
  server.Start();
  TestControl t(server.mail_port());
  ASSERT_EQ(t.ctrl.SetSecurity(kSecurityUpgrade), kSOk);
  t.ctrl.SetUserName("alice");
  t.ctrl.SetPassword("alicepw");
  t.ctrl.SetSender("alice@test.example");
  t.ctrl.SetRecipient("bob@test.example");
  EXPECT_EQ(t.ctrl.SendMail(), -1);
  EXPECT_EQ(t.ctrl.GetSecurityStatus(), r.status);
  EXPECT_EQ(t.log->Count("WSAError:1101"), 1);
  EXPECT_TRUE(server.WaitDone(5000));
  EXPECT_TRUE(server.errors().empty()) << server.errors().front();
  const std::string wire = server.received();
  EXPECT_EQ(wire, r.starttls_reply != nullptr ? "EHLO client.test\r\nSTARTTLS\r\n"
                                              : "EHLO client.test\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpUpgradeScript,
    ::testing::Values(Refusal{"NotOffered", "250-mail.test\r\n250 AUTH PLAIN\r\n", nullptr,
                              "server does not offer STARTTLS"},
                      Refusal{"Refused", "250-mail.test\r\n250 STARTTLS\r\n",
                              "454 TLS not available\r\n",
                              "server refused STARTTLS: 454 TLS not available"},
                      Refusal{"EhloRefused", "502 no EHLO here\r\n", nullptr,
                              "server refused EHLO: 502 no EHLO here"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// With Security 0 and a UserName, SendMail greets with EHLO and authenticates in the clear (the
// host asked for plaintext); the Capabilities are the extension lines.
TEST(SmtpSendMailScript, UserNameInPlaintextGreetsWithEhloAndAuthenticates) {
  ScriptServer server;
  ASSERT_TRUE(server.listening());
  server.Send("220 ready\r\n")
      .Expect("EHLO client.test\r\n")
      .Send("250-mail.test hello\r\n250-SIZE 1000\r\n250 AUTH LOGIN\r\n")
      .Expect("AUTH LOGIN\r\n")
      .Send("334 VXNlcm5hbWU6\r\n")
      .Expect("YWxpY2U=\r\n")
      .Send("334 UGFzc3dvcmQ6\r\n")
      .Expect("YWxpY2Vwdw==\r\n")
      .Send("235 ok\r\n")
      // SIZE is offered, so MAIL carries the message's size.
      .Expect("MAIL FROM: <alice@test.example> SIZE=")
      .ExpectLine()
      .Send("550 no\r\n")
      .Expect("QUIT\r\n")
      .Send("221 bye\r\n");
  server.Start();
  TestControl t(server.mail_port());
  t.ctrl.SetUserName("alice");
  t.ctrl.SetPassword("alicepw");
  t.ctrl.SetSender("alice@test.example");
  t.ctrl.SetRecipient("bob@test.example");
  EXPECT_EQ(t.ctrl.SendMail(), 550);
  EXPECT_EQ(t.ctrl.GetCapabilities(), "SIZE 1000\r\nAUTH LOGIN");
  EXPECT_TRUE(server.WaitDone(5000));
  EXPECT_TRUE(server.errors().empty()) << server.errors().front();
  ASSERT_FALSE(server.lines().empty());
  const std::string size = server.lines().back();
  EXPECT_TRUE(!size.empty() && size.find_first_not_of("0123456789") == std::string::npos) << size;
}

// XOAUTH2 with the token in Password: accepted at once, or refused with a 334 challenge that
// carries the details, which an empty line ends (the server then says 535).
TEST(SmtpAuthScript, XOAuth2SendsTheTokenAndEndsARefusalWithAnEmptyLine) {
  const std::string response = SaslXOAuth2Response("alice@test.example", "tok3n");
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    ScriptServer server;
    ASSERT_TRUE(server.listening());
    server.Send("220 ready\r\n")
        .Expect("EHLO client.test\r\n")
        .Send("250-mail.test\r\n250 AUTH XOAUTH2 PLAIN\r\n")
        .Expect("AUTH XOAUTH2 " + response + "\r\n");
    if (accepted) {
      server.Send("235 2.7.0 accepted\r\n");
    } else {
      server.Send("334 eyJzdGF0dXMiOiI0MDEifQ==\r\n").Expect("\r\n").Send("535 5.7.8 no\r\n");
    }
    server.Start();
    TestControl t(server.mail_port());
    t.ctrl.SetUserName("alice@test.example");
    t.ctrl.SetPassword("tok3n");
    ASSERT_EQ(t.ctrl.SetAuthMechanism("XOAUTH2"), kSOk);
    ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
    EXPECT_EQ(t.ctrl.EHLO(), 0);
    EXPECT_EQ(t.ctrl.AUTH(), accepted ? 0 : 535);
    t.ctrl.CleanupConnection();
    EXPECT_TRUE(server.WaitDone(5000));
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
  }
}

}  // namespace
}  // namespace test
}  // namespace qvmail
