// qvmail over TLS against the real servers: the modes and their defaults, --ca-file and
// --insecure, AUTH for send and pop, `pop capa`, -v with the handshake and every secret
// masked, and the refusals in words with their exit statuses.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/support/peers.h"

namespace qvmail {
namespace test {
namespace {

using Env = std::map<std::string, std::string>;

class TlsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PEERS();
    peers_ = GetPeers();
    ASSERT_NE(peers_->pop3s_port, 0) << "the peers offer no TLS ports";
  }
  std::vector<std::string> Pop(const std::string& command, uint16_t port,
                               std::vector<std::string> more) {
    std::vector<std::string> args{"pop", command, "--host", "localhost", "--port",
                                  std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::vector<std::string> Send(uint16_t port, std::vector<std::string> more) {
    std::vector<std::string> args{"send", "--host", "localhost", "--port", std::to_string(port),
                                  "--from", "alice@test.example", "--to", "dave@test.example",
                                  "--subject", "tls", "--domain", "client.test"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  const Peers* peers_ = nullptr;
};

// The port decides the mode when none is chosen: the POP3 port upgrades with STLS (the trace
// shows the handshake), the implicit port speaks TLS at once; CAPA's lines are printed.
TEST_F(TlsCommand, CapaOverEitherModeAndTheTraceShowsTheHandshake) {
  ProcessResult upgrade = RunQvmail(Pop("capa", peers_->pop3_port, {"--ca-file", peers_->tls_ca,
                                                                     "-v"}));
  EXPECT_EQ(upgrade.exit_status, 0) << upgrade.err;
  EXPECT_NE(upgrade.err.find("C: STLS\n"), std::string::npos) << upgrade.err;
  EXPECT_NE(upgrade.err.find("* TLS: TLSv1."), std::string::npos) << upgrade.err;
  EXPECT_NE(upgrade.err.find("C: CAPA\n"), std::string::npos) << upgrade.err;
  EXPECT_NE(upgrade.out.find("SASL PLAIN LOGIN\n"), std::string::npos) << upgrade.out;
  EXPECT_EQ(upgrade.out.find("STLS"), std::string::npos) << "not offered again over TLS";

  ProcessResult implicit =
      RunQvmail(Pop("capa", peers_->pop3s_port, {"--tls", "--ca-file", peers_->tls_ca}));
  EXPECT_EQ(implicit.exit_status, 0) << implicit.err;
  EXPECT_NE(implicit.out.find("SASL PLAIN LOGIN\n"), std::string::npos) << implicit.out;

  ProcessResult plain = RunQvmail(Pop("capa", peers_->pop3_port, {"--plaintext"}));
  EXPECT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_NE(plain.out.find("STLS\n"), std::string::npos) << plain.out;
}

// AUTH for pop and send: the password never shows, neither as itself nor in base64, and the
// exchange's lines are masked.
TEST_F(TlsCommand, AuthOverTlsWithEveryMechanismMasked) {
  const std::vector<std::string> secrets = {"alicepw", "YWxpY2Vwdw", "AGFsaWNlAGFsaWNlcHc"};
  auto expect_no_secret = [&](const ProcessResult& run) {
    for (const std::string& s : secrets) EXPECT_EQ(run.err.find(s), std::string::npos) << run.err;
  };
  const Env password{{"QVMAIL_PASSWORD", "alicepw"}};
  for (const char* mechanism : {"PLAIN", "LOGIN"}) {
    SCOPED_TRACE(mechanism);
    ProcessResult pop = RunQvmail(
        Pop("stat", peers_->pop3s_port,
            {"--tls", "--ca-file", peers_->tls_ca, "--user", "alice", "--auth", mechanism, "-v"}),
        "", password);
    EXPECT_EQ(pop.exit_status, 0) << pop.err;
    EXPECT_NE(pop.err.find(std::string("C: AUTH ") + mechanism), std::string::npos) << pop.err;
    expect_no_secret(pop);

    ProcessResult send = RunQvmail(
        Send(peers_->submission_port,
             {"--ca-file", peers_->tls_ca, "--user", "alice", "--auth", mechanism, "-v"}),
        "body\n", password);
    EXPECT_EQ(send.exit_status, 0) << send.err;
    EXPECT_NE(send.err.find("C: STARTTLS\n"), std::string::npos) << send.err;
    EXPECT_NE(send.err.find("S: 235"), std::string::npos) << send.err;
    expect_no_secret(send);
  }
  ProcessResult plain = RunQvmail(
      Send(peers_->submission_port, {"--ca-file", peers_->tls_ca, "--user", "alice", "-v"}),
      "body\n", password);
  EXPECT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_NE(plain.err.find("C: AUTH PLAIN ****\n"), std::string::npos) << plain.err;
  expect_no_secret(plain);

  ProcessResult refused = RunQvmail(
      Send(peers_->smtps_port,
           {"--tls", "--ca-file", peers_->tls_ca, "--user", "alice", "--auth", "LOGIN"}),
      "body\n", {{"QVMAIL_PASSWORD", "wrong"}});
  EXPECT_EQ(refused.exit_status, 77) << refused.err;
  EXPECT_NE(refused.err.find("535"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("d3Jvbmc"), std::string::npos) << refused.err;  // "wrong"
}

// A certificate that fails its check ends the command before any login, in words and with the
// status of a permanent failure; --insecure accepts it with a warning.
TEST_F(TlsCommand, RefusedCertificatesInWordsAndInsecureWarns) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string pop3s = std::to_string(peers_->pop3s_port);
  const Case cases[] = {
      {{"pop", "stat", "--host", "localhost", "--port", pop3s, "--tls", "--user", "alice"},
       69,
       "cannot connect to localhost port " + pop3s +
           ": TLS: certificate is not issued by a trusted authority (WSAError 1103)"},
      {{"pop", "stat", "--host", "127.0.0.4", "--port", pop3s, "--tls", "--user", "alice",
        "--ca-file", peers_->tls_ca},
       69,
       "TLS: certificate has expired (WSAError 1105)"},
      {{"send", "--host", "127.0.0.5", "--port", std::to_string(peers_->smtp_port), "--from",
        "a@test.example", "--to", "b@test.example", "--subject", "x", "--ca-file",
        peers_->tls_ca, "--user", "alice"},
       69,
       "TLS: certificate is for wrong.example, not 127.0.0.5 (WSAError 1104)"},
      {{"pop", "stat", "--host", "localhost", "--port", pop3s, "--tls", "--plaintext", "--user",
        "alice"},
       64,
       "choose one of --tls, --starttls and --plaintext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProcessResult run = RunQvmail(c.args, "body\n", {{"QVMAIL_PASSWORD", "alicepw"}});
    EXPECT_EQ(run.exit_status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  ProcessResult insecure = RunQvmail(
      {"pop", "stat", "--host", "127.0.0.3", "--port", pop3s, "--tls", "--insecure", "--user",
       "alice"},
      "",
      {{"QVMAIL_PASSWORD", "alicepw"}});
  EXPECT_EQ(insecure.exit_status, 0) << insecure.err;
  EXPECT_NE(insecure.err.find("warning: --insecure"), std::string::npos) << insecure.err;
}

}  // namespace
}  // namespace test
}  // namespace qvmail
