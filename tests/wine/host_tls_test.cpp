// QVMAIL.OCX over TLS as a late-bound host drives it, against the real dovecot and exim: both
// controls with Security 1 (STLS, STARTTLS) and 2 (implicit TLS) over 127.0.0.1 and ::1, AUTH
// with PLAIN and LOGIN, a message sent with AUTH over STARTTLS and retrieved over implicit TLS
// byte for byte (with the quiet rule and with FastReply), and the refused certificates with
// their WSAError codes and words.
//
// Needs the peers' TLS ports (QVMAIL_POP3S_PORT, QVMAIL_SUBMISSION_PORT, QVMAIL_SMTPS_PORT) and
// their CA as a Windows path (QVMAIL_TLS_CA_WINDOWS); QVMAIL_TLS_CA_IN_ROOT=1 says that the CA
// has been added to the prefix's own ROOT store (tests/wine/run-tests does so between two runs).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/wine/com_host.h"

namespace qvmail {
namespace wine_test {
namespace {

constexpr char kPop[] = "QVMAIL.QVPOPCtrl.1";
constexpr char kSmtp[] = "QVMAIL.QVSMTPCtrl.1";
constexpr DISPID kWSAError = 1;  // the first event of both controls
constexpr DISPID kPopPacketReceived = 5, kPopPacketSent = 6;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool CaInRootStore() { return Env("QVMAIL_TLS_CA_IN_ROOT") == "1"; }

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

#define REQUIRE_TLS_PEERS()                                                       \
  do {                                                                            \
    if (EnvPort("QVMAIL_POP3S_PORT") == 0 || EnvPort("QVMAIL_SMTPS_PORT") == 0 || \
        Env("QVMAIL_TLS_CA_WINDOWS").empty()) {                                   \
      if (Env("QVMAIL_REQUIRE_PEERS") == "1") {                                   \
        FAIL() << "QVMAIL_REQUIRE_PEERS=1 but no TLS peers";                      \
      } else {                                                                    \
        GTEST_SKIP() << "no TLS peers";                                           \
      }                                                                           \
    }                                                                             \
  } while (0)

// A control aimed at a peer's port with the given Security, trusting the test CA by file.
Auto TlsControl(const char* prog_id, const char* host_property, const std::string& host,
                const char* port_variable, short security) {
  HRESULT hr = S_OK;
  Auto c = Auto::Create(prog_id, &hr);
  EXPECT_TRUE(c) << prog_id << ": " << Hex(hr);
  if (!c) return c;
  EXPECT_EQ(c.Put(host_property, Var::Str(host)), S_OK);
  EXPECT_EQ(c.Put("MailPort", Var::I4(EnvPort(port_variable))), S_OK);
  EXPECT_EQ(c.Put("Security", Var::I2(security)), S_OK);
  EXPECT_EQ(c.Put("TrustedCertificates", Var::Str(Env("QVMAIL_TLS_CA_WINDOWS"))), S_OK);
  EXPECT_EQ(c.Put("RecvTimeout", Var::I4(5000)), S_OK);
  EXPECT_EQ(c.Put("SendTimeout", Var::I4(5000)), S_OK);
  if (prog_id == kSmtp) {
    EXPECT_EQ(c.Put("DomainName", Var::Str("client.test.example")), S_OK);
  }
  return c;
}

struct Sink {
  explicit Sink(const Auto& control) : ref(new EventSink) {
    ref->Release();
    ref->iid = DefaultSourceIid(control);
    EXPECT_NE(Advise(control, ref.Get(), ref->iid), 0u);
  }
  std::vector<std::string> Args(DISPID id) const {
    std::vector<std::string> out;
    for (const Event& e : ref->events) {
      if (e.dispid == id && !e.args.empty()) out.push_back(e.args[0]);
    }
    return out;
  }
  Ref<EventSink> ref;
};

struct Route {
  const char* name;
  const char* host_property;  // HostName or HostAddress
  const char* host;
  short security;
  const char* pop_port;   // the POP3 port variable for this Security
  const char* smtp_port;  // an SMTP port variable for this Security
  const char* mechanism;  // AuthMechanism: "" picks
};

const Route kRoutes[] = {
    {"StlsAndStarttlsByName", "HostName", "localhost", 1, "QVMAIL_POP3_PORT",
     "QVMAIL_SUBMISSION_PORT", "PLAIN"},
    {"StartTlsOnTheSmtpPortByIpv4", "HostAddress", "127.0.0.1", 1, "QVMAIL_POP3_PORT",
     "QVMAIL_SMTP_PORT", "LOGIN"},
    {"ImplicitByIpv4", "HostAddress", "127.0.0.1", 2, "QVMAIL_POP3S_PORT", "QVMAIL_SMTPS_PORT", ""},
    {"ImplicitByIpv6", "HostAddress", "::1", 2, "QVMAIL_POP3S_PORT", "QVMAIL_SMTPS_PORT", "LOGIN"},
    {"StlsAndStarttlsByIpv6", "HostAddress", "::1", 1, "QVMAIL_POP3_PORT", "QVMAIL_SUBMISSION_PORT",
     ""},
};

class TlsRoutes : public ::testing::TestWithParam<Route> {
 protected:
  // Connects `c` (by its method `connect`) with alice's account and `mechanism`, over TLS.
  static void ConnectAsAlice(const Auto& c, const char* connect, const char* mechanism) {
    ASSERT_EQ(c.Put("UserName", Var::Str("alice")), S_OK);
    ASSERT_EQ(c.Put("Password", Var::Str("alicepw")), S_OK);
    ASSERT_EQ(c.Put("AuthMechanism", Var::Str(mechanism)), S_OK);
    ASSERT_NE(c.Call(connect), 0) << c.GetText("SecurityStatus");
    EXPECT_TRUE(StartsWith(c.GetText("SecurityStatus"), "TLSv1.")) << c.GetText("SecurityStatus");
  }
};

TEST_P(TlsRoutes, PopLogsInWithAuthAndSeesPlaintextProtocolLines) {
  REQUIRE_TLS_PEERS();
  const Route& r = GetParam();
  Auto pop = TlsControl(kPop, r.host_property, r.host, r.pop_port, r.security);
  ASSERT_TRUE(pop);
  Sink sink(pop);
  ConnectAsAlice(pop, "ConnectToPOPServer", r.mechanism);
  EXPECT_EQ(pop.Call("CAPA"), 0);
  EXPECT_NE(pop.GetText("Capabilities").find("SASL PLAIN LOGIN"), std::string::npos)
      << pop.GetText("Capabilities");
  EXPECT_EQ(pop.Call("AUTH"), 0);
  EXPECT_EQ(pop.Call("STAT"), 0);
  EXPECT_EQ(pop.Call("QUIT"), 0);
  EXPECT_TRUE(sink.Args(kWSAError).empty());
  // The events carry the protocol's text, never TLS records.
  const std::vector<std::string> received = sink.Args(kPopPacketReceived);
  ASSERT_FALSE(received.empty());
  for (const std::string& packet : received) EXPECT_TRUE(StartsWith(packet, "+")) << packet;
  EXPECT_GE(sink.ref->Count(kPopPacketSent), 4);
}

TEST_P(TlsRoutes, SmtpGreetsWithEhloAndAuthenticates) {
  REQUIRE_TLS_PEERS();
  const Route& r = GetParam();
  Auto smtp = TlsControl(kSmtp, r.host_property, r.host, r.smtp_port, r.security);
  ASSERT_TRUE(smtp);
  Sink sink(smtp);
  ConnectAsAlice(smtp, "ConnectToSMTPServer", r.mechanism);
  EXPECT_EQ(smtp.Call("EHLO"), 0);
  EXPECT_NE(smtp.GetText("Capabilities").find("AUTH PLAIN LOGIN"), std::string::npos)
      << smtp.GetText("Capabilities");
  EXPECT_EQ(smtp.Call("AUTH"), 0);
  EXPECT_EQ(smtp.Call("QUIT"), 0);
  EXPECT_TRUE(sink.Args(kWSAError).empty());
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsRoutes, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<Route>& info) {
                           return std::string(info.param.name);
                         });

TEST(TlsPeers, SendMailWithAuthOverStarttlsComesBackOverImplicitTlsByteForByte) {
  REQUIRE_TLS_PEERS();
  const std::string subject = "Wine TLS " + std::to_string(GetTickCount());
  const std::string body =
      "Over Schannel.\r\n.a dotted line\r\n..two dots\r\n" + std::string(30000, 'y') + "\r\nend";
  {
    Auto smtp = TlsControl(kSmtp, "HostName", "localhost", "QVMAIL_SUBMISSION_PORT", 1);
    ASSERT_TRUE(smtp);
    ASSERT_EQ(smtp.Put("UserName", Var::Str("alice")), S_OK);
    ASSERT_EQ(smtp.Put("Password", Var::Str("alicepw")), S_OK);
    ASSERT_EQ(smtp.Put("Sender", Var::Str("alice@test.example")), S_OK);
    ASSERT_EQ(smtp.Put("Recipient", Var::Str("carol@test.example")), S_OK);
    ASSERT_EQ(smtp.Put("MessageSubject", Var::Str(subject)), S_OK);
    ASSERT_EQ(smtp.Put("MessageBody", Var::Str(body)), S_OK);
    ASSERT_EQ(smtp.Call("SendMail"), 0) << smtp.GetText("SecurityStatus");
  }
  Auto pop = TlsControl(kPop, "HostAddress", "::1", "QVMAIL_POP3S_PORT", 2);
  ASSERT_TRUE(pop);
  ASSERT_EQ(pop.Put("UserName", Var::Str("carol")), S_OK);
  ASSERT_EQ(pop.Put("Password", Var::Str("carolpw")), S_OK);
  bool found = false;
  // Delivery takes milliseconds; poll loosely for a few seconds.
  for (int attempt = 0; attempt < 40 && !found; ++attempt) {
    if (attempt > 0) Sleep(250);
    ASSERT_NE(pop.Call("ConnectToPOPServer"), 0) << pop.GetText("SecurityStatus");
    ASSERT_EQ(pop.Call("AUTH"), 0);
    ASSERT_EQ(pop.Call("STAT"), 0);
    for (long n = pop.GetLong("TotalMessages"); n >= 1 && !found; --n) {
      ASSERT_EQ(pop.Put("MessageNumber", Var::Str(std::to_string(n))), S_OK);
      if (pop.Call("RETR") != 0 || pop.GetText("MessageSubject") != subject) continue;
      found = true;
      EXPECT_TRUE(pop.GetText("MessageBody") == "\r\n" + body + "\r\n")
          << pop.GetText("MessageBody").size();
      // Again with every reply ended at its protocol end (FastReply) over the TLS records.
      ASSERT_EQ(pop.Put("FastReply", Var::I2(-1)), S_OK);
      EXPECT_EQ(pop.Call("RETR"), 0);
      EXPECT_TRUE(pop.GetText("MessageBody") == "\r\n" + body + "\r\n")
          << pop.GetText("MessageBody").size();
      EXPECT_EQ(pop.Call("STAT"), 0);
      EXPECT_EQ(pop.Call("DELE"), 0);
    }
    EXPECT_EQ(pop.Call("QUIT"), 0);
  }
  EXPECT_TRUE(found);
}

struct BadCertificate {
  const char* name;
  const char* address;  // where dovecot and exim present it
  long code;
  const char* status;
};

const BadCertificate kBadCertificates[] = {
    {"Untrusted", "127.0.0.3", 1103, "certificate is not issued by a trusted authority"},
    {"Expired", "127.0.0.4", 1105, "certificate has expired"},
    {"WrongName", "127.0.0.5", 1104, "certificate is for wrong.example, not 127.0.0.5"},
};

class TlsRefusals : public ::testing::TestWithParam<BadCertificate> {};

// Each bad certificate fails the connect with its code and words through both controls and
// both kinds of TLS; VerifyCertificate False accepts it.
TEST_P(TlsRefusals, BadCertificateFailsTheConnect) {
  REQUIRE_TLS_PEERS();
  const BadCertificate& bad = GetParam();
  struct Target {
    const char* prog_id;
    const char* connect;
    const char* port;
    short security;
  };
  const Target targets[] = {{kPop, "ConnectToPOPServer", "QVMAIL_POP3_PORT", 1},
                            {kPop, "ConnectToPOPServer", "QVMAIL_POP3S_PORT", 2},
                            {kSmtp, "ConnectToSMTPServer", "QVMAIL_SUBMISSION_PORT", 1},
                            {kSmtp, "ConnectToSMTPServer", "QVMAIL_SMTPS_PORT", 2}};
  for (const Target& t : targets) {
    SCOPED_TRACE(std::string(t.prog_id) + " " + t.port);
    Auto c = TlsControl(t.prog_id, "HostAddress", bad.address, t.port, t.security);
    ASSERT_TRUE(c);
    Sink sink(c);
    EXPECT_EQ(c.Call(t.connect), 0);
    EXPECT_EQ(c.GetText("SecurityStatus"), bad.status);
    EXPECT_EQ(sink.Args(kWSAError), std::vector<std::string>{std::to_string(bad.code)});
    ASSERT_EQ(c.Put("VerifyCertificate", Var::I2(0)), S_OK);
    EXPECT_NE(c.Call(t.connect), 0) << c.GetText("SecurityStatus");
    EXPECT_TRUE(StartsWith(c.GetText("SecurityStatus"), "TLSv1."));
    c.Call("QUIT");
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsRefusals, ::testing::ValuesIn(kBadCertificates),
                         [](const ::testing::TestParamInfo<BadCertificate>& info) {
                           return std::string(info.param.name);
                         });

// The test CA is trusted by the TrustedCertificates file, or by the prefix's own ROOT store once
// it has been added there; otherwise not at all.
TEST(TlsPeers, TheCaIsTrustedByTheFileOrByTheRootStoreOnly) {
  REQUIRE_TLS_PEERS();
  Auto pop = TlsControl(kPop, "HostName", "localhost", "QVMAIL_POP3S_PORT", 2);
  ASSERT_TRUE(pop);
  ASSERT_EQ(pop.Put("TrustedCertificates", Var::Str("")), S_OK);
  if (CaInRootStore()) {
    EXPECT_NE(pop.Call("ConnectToPOPServer"), 0) << pop.GetText("SecurityStatus");
    EXPECT_TRUE(StartsWith(pop.GetText("SecurityStatus"), "TLSv1."));
    EXPECT_EQ(pop.Call("QUIT"), 0);
  } else {
    Sink sink(pop);
    EXPECT_EQ(pop.Call("ConnectToPOPServer"), 0);
    EXPECT_EQ(pop.GetText("SecurityStatus"), "certificate is not issued by a trusted authority");
    EXPECT_EQ(sink.Args(kWSAError), std::vector<std::string>{"1103"});
  }
}

}  // namespace
}  // namespace wine_test
}  // namespace qvmail
