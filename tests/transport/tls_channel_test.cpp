// The platform's TLS channel alone, over real sockets: the certificate checks against servers
// that present each kind of certificate, the record layer (records joined, cut into single
// bytes, cut inside their headers, large), closes with and without close_notify, a bad record,
// a receive time-out, and handshakes that a scripted server breaks.
//
// The TLS servers come from tests/support/with-tls-test-servers, which names them in
// QVMAIL_TLS_TEST_PKI and QVMAIL_TLS_TEST_PORTS; without them the tests that need them skip.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// windows.h first.
#include <wincrypt.h>
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/script_server.h"
#include "tests/support/tls_test_servers.h"
#include "transport/socket.h"
#include "transport/tls.h"

namespace qvmail {
namespace {

using test::GetTlsTestServers;
using test::ScriptServer;
using test::TlsTestServers;

const TlsTestServers* GetTlsServers() { return GetTlsTestServers(); }

#define QV_REQUIRE_TLS_SERVERS() QV_REQUIRE_TLS_TEST_SERVERS()

// A file of the test PKI, in the path form of the platform the test runs on.
std::string PkiFile(const std::string& name) { return GetTlsServers()->File(name); }

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(33 + i % 90);
  return out;
}

// A TCP connection to 127.0.0.1 with a TLS channel over it.
class Client {
 public:
  explicit Client(uint16_t port) : sockets_(PlatformSocketLayer()) {
    sockets_.Startup();
    socket_ = sockets_.Open(AddressFamily::kIPv4);
    connected_ = socket_ != kNoSocket && sockets_.Connect(socket_, "127.0.0.1", port);
    sockets_.SetSendTimeout(socket_, 5000);
  }
  ~Client() {
    tls.reset();
    if (socket_ != kNoSocket) sockets_.Close(socket_);
    sockets_.Cleanup();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  SocketLayer& sockets() { return sockets_; }
  SocketHandle socket() const { return socket_; }

  TlsResult Handshake(const TlsClientOptions& options, std::string* status) {
    const TlsResult result = tls->Handshake(sockets_, socket_, options, status);
    sockets_.SetRecvTimeout(socket_, 10000);
    return result;
  }

  // Reads through the channel until `size` bytes came, in reads of at most `chunk` bytes; stops
  // early at a close or a failure.
  std::string Read(size_t size, size_t chunk = 4096) {
    std::string out;
    std::string buffer(chunk, '\0');
    while (out.size() < size) {
      const int64_t n = tls->Recv(&buffer[0], std::min(chunk, size - out.size()));
      if (n <= 0) break;
      out.append(buffer, 0, static_cast<size_t>(n));
    }
    return out;
  }

  std::string ReadLine() {
    std::string out;
    char c = 0;
    while (out.size() < 100000 && tls->Recv(&c, 1) == 1) {
      out.push_back(c);
      if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) {
        out.resize(out.size() - 2);
        break;
      }
    }
    return out;
  }

  bool SendText(const std::string& text) {
    return tls->Send(text.data(), text.size()) == static_cast<int64_t>(text.size());
  }

  std::unique_ptr<TlsChannel> tls = CreateTlsChannel();

 private:
  SocketLayer& sockets_;
  SocketHandle socket_ = kNoSocket;
  bool connected_ = false;
};

TlsClientOptions Trusting(const std::string& server_name) {
  TlsClientOptions options;
  options.server_name = server_name;
  if (GetTlsServers() != nullptr) options.trusted_file = PkiFile("ca.pem");
  options.timeout_ms = 10000;
  return options;
}

// --- Certificates -----------------------------------------------------------------------------

struct VerifyCase {
  const char* name;         // the case, for the test's name
  const char* server;       // which test server
  const char* server_name;  // the name verified against
  const char* trusted;      // a PKI file trusted as roots ("" none, "-" no verification)
  TlsResult expected;
  const char* status;  // text the status must contain
};

const VerifyCase kVerifyCases[] = {
    {"GoodByName", "good", "localhost", "ca.pem", TlsResult::kOk, "TLSv1."},
    {"NameCaseAndTrailingDotIgnored", "good", "LocalHost.", "ca.pem", TlsResult::kOk, "TLSv1."},
    {"GoodByIpv4San", "good", "127.0.0.1", "ca.pem", TlsResult::kOk, "TLSv1."},
    {"GoodByIpv6San", "good", "::1", "ca.pem", TlsResult::kOk, "TLSv1."},
    {"Ipv6SanInLongForm", "good", "0:0:0:0:0:0:0:1", "ca.pem", TlsResult::kOk, "TLSv1."},
    {"AddressNotInSans", "good", "127.0.0.2", "ca.pem", TlsResult::kNameMismatch,
     "certificate is for localhost, 127.0.0.1, ::1, not 127.0.0.2"},
    {"AddressTextIsNoDnsName", "good", "127.0.0.01", "ca.pem", TlsResult::kNameMismatch,
     "not 127.0.0.01"},
    {"CaFromBundleOfSeveral", "good", "localhost", "bundle.pem", TlsResult::kOk, "TLSv1."},
    {"CaOnlyInNoStore", "good", "localhost", "", TlsResult::kUntrusted,
     "not issued by a trusted authority"},
    {"OtherCaTrusted", "good", "localhost", "rogue-ca.pem", TlsResult::kUntrusted,
     "not issued by a trusted authority"},
    {"UnknownIssuer", "untrusted", "localhost", "ca.pem", TlsResult::kUntrusted,
     "not issued by a trusted authority"},
    {"UnverifiedAcceptsUnknownIssuer", "untrusted", "localhost", "-", TlsResult::kOk, "TLSv1."},
    {"UnverifiedAcceptsWrongName", "wrongname", "localhost", "-", TlsResult::kOk, "TLSv1."},
    {"Expired", "expired", "localhost", "ca.pem", TlsResult::kNotValidNow,
     "certificate has expired"},
    {"WrongName", "wrongname", "localhost", "ca.pem", TlsResult::kNameMismatch,
     "certificate is for wrong.example, not localhost"},
    {"WrongNameForAddress", "wrongname", "127.0.0.1", "ca.pem", TlsResult::kNameMismatch,
     "certificate is for wrong.example, not 127.0.0.1"},
    {"WildcardOneLabel", "wildcard", "mail.test.example", "ca.pem", TlsResult::kOk, "TLSv1."},
    {"WildcardNotTwoLabels", "wildcard", "a.mail.test.example", "ca.pem", TlsResult::kNameMismatch,
     "certificate is for *.test.example, not a.mail.test.example"},
    {"WildcardNotTheBareDomain", "wildcard", "test.example", "ca.pem", TlsResult::kNameMismatch,
     "not test.example"},
    {"IntermediateSentByServer", "chained", "localhost", "ca.pem", TlsResult::kOk, "TLSv1."},
    {"IntermediateIsNoRoot", "chained", "localhost", "inter.pem", TlsResult::kUntrusted,
     "not issued by a trusted authority"},
    {"MissingTrustedFile", "good", "localhost", "no-such.pem", TlsResult::kUntrusted,
     "cannot read the trusted certificates in"},
    {"TrustedFileWithoutCertificate", "good", "localhost", "leaf.key", TlsResult::kUntrusted,
     "cannot read the trusted certificates in"},
};

class TlsVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(TlsVerify, GivesItsResultAndWords) {
  QV_REQUIRE_TLS_SERVERS();
  const VerifyCase& c = GetParam();
  Client client(GetTlsServers()->ports.at(c.server));
  ASSERT_TRUE(client.connected());
  TlsClientOptions options = Trusting(c.server_name);
  options.verify = std::string(c.trusted) != "-";
  options.trusted_file = options.verify && *c.trusted ? PkiFile(c.trusted) : "";
  std::string status;
  EXPECT_EQ(client.Handshake(options, &status), c.expected) << status;
  EXPECT_NE(status.find(c.status), std::string::npos) << status;
  if (c.expected == TlsResult::kOk) {
    EXPECT_EQ(status.find('<'), std::string::npos) << "a placeholder in the cipher's name";
    // A verified session carries data both ways.
    EXPECT_EQ(client.ReadLine(), std::string("* ready ") + c.server);
    ASSERT_TRUE(client.SendText("ECHO over " + std::string(c.server) + "\r\n"));
    EXPECT_EQ(client.ReadLine(), std::string("over ") + c.server);
  } else {
    EXPECT_EQ(client.tls->Send("x", 1), -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsVerify, ::testing::ValuesIn(kVerifyCases),
                         [](const ::testing::TestParamInfo<VerifyCase>& info) {
                           return std::string(info.param.name);
                         });

// A server that speaks TLS 1.3 only: either a TLS 1.3 session or a clear handshake failure
// (systems whose TLS stops at 1.2), never anything in between.
TEST(TlsChannel, ServerOfTls13OnlyGivesASessionOrAFailure) {
  QV_REQUIRE_TLS_SERVERS();
  Client client(GetTlsServers()->ports.at("tls13"));
  ASSERT_TRUE(client.connected());
  std::string status;
  const TlsResult result = client.Handshake(Trusting("localhost"), &status);
  if (result == TlsResult::kOk) {
    EXPECT_EQ(status.compare(0, 8, "TLSv1.3 "), 0) << status;
    EXPECT_EQ(client.ReadLine(), "* ready tls13");
  } else {
    EXPECT_EQ(result, TlsResult::kHandshakeFailed) << status;
    EXPECT_FALSE(status.empty());
    std::cout << "TLS 1.3 only server: " << status << "\n";
  }
}

#ifdef _WIN32
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Trust through the platform's own store: a CA added to the user's "ROOT" store is trusted with
// no file. Only in a throw-away Wine prefix (on Windows the addition would ask the user, and it
// would change the user's trust), and in a process of its own (ctest runs it apart): the chain
// engine reads the store once per process, at its first chain.
TEST(TlsChannelRootStore, RootOfTheUserStoreIsTrustedWithoutAFile) {
  QV_REQUIRE_TLS_SERVERS();
  if (!UnderWine()) GTEST_SKIP() << "changes the user's ROOT store: run in a Wine prefix only";
  std::ifstream file(PkiFile("store-ca.der"), std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const CERT_CONTEXT* ca = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  ASSERT_NE(ca, nullptr);
  auto handshake = [](const char* trusted) {
    Client client(GetTlsServers()->ports.at("store"));
    TlsClientOptions options = Trusting("localhost");
    options.trusted_file = trusted;
    std::string status;
    const TlsResult result = client.Handshake(options, &status);
    return std::to_string(static_cast<int>(result)) + " " + status;
  };
  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(CertAddCertificateContextToStore(root, ca, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  CertCloseStore(root, 0);
  EXPECT_EQ(handshake("").substr(0, 13), "0 TLSv1.2 TLS");
  EXPECT_EQ(handshake(PkiFile("rogue-ca.pem").c_str()).substr(0, 2), "0 ");  // a file adds only

  // Removed through the registry store itself: deleting through the ROOT view keeps it.
  HCERTSTORE registry = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                      CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  ASSERT_NE(registry, nullptr);
  const CERT_CONTEXT* found =
      CertFindCertificateInStore(registry, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ca, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(CertDeleteCertificateFromStore(found));
  found =
      CertFindCertificateInStore(registry, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ca, nullptr);
  EXPECT_EQ(found, nullptr);
  CertCloseStore(registry, 0);
  CertFreeCertificateContext(ca);
}
#endif

// --- Records ----------------------------------------------------------------------------------

class TlsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GetTlsServers() == nullptr) GTEST_SKIP() << "no TLS test servers";
    client_ = std::make_unique<Client>(GetTlsServers()->ports.at("good"));
    ASSERT_TRUE(client_->connected());
    ASSERT_EQ(client_->Handshake(Trusting("localhost"), &status_), TlsResult::kOk) << status_;
  }
  Client& client() { return *client_; }
  const std::string& status() const { return status_; }
  TlsChannel& tls() { return *client_->tls; }

  std::unique_ptr<Client> client_;
  std::string status_;
};

TEST_F(TlsSession, DataBehindTheLastHandshakeMessageIsHeldDecrypted) {
  // In TLS 1.2 the greeting came in the same write as the server's Finished, its last
  // handshake message. In TLS 1.3 the client's Finished is the last one, so the greeting comes
  // only after the handshake ended on the client's side.
  if (status().compare(0, 7, "TLSv1.3") != 0) {
    EXPECT_EQ(tls().Pending(), std::string("* ready good\r\n").size());
  }
  EXPECT_EQ(client().ReadLine(), "* ready good");
  EXPECT_EQ(tls().Pending(), 0u);
}

TEST_F(TlsSession, RecordsArriveWholeWhateverTheirCutting) {
  struct Case {
    int count;
    int size;
    const char* mode;
    size_t chunk;  // the reader's buffer
  };
  const Case cases[] = {
      {3, 100, "joined", 4096},      // three records in one segment
      {3, 100, "joined", 7},         // ... read in pieces smaller than a record
      {4, 50, "bytes", 4096},        // every byte of the wire in a segment of its own
      {5, 3000, "split", 1000},      // segments of 7 bytes: headers cut everywhere
      {1, 1, "joined", 1},           // the smallest record
      {24, 16384, "joined", 65536},  // full-size records, 384 KiB
  };
  ASSERT_EQ(client().ReadLine(), "* ready good");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size) + " " + c.mode);
    ASSERT_TRUE(client().SendText("RECORDS " + std::to_string(c.count) + " " +
                                  std::to_string(c.size) + " " + c.mode + "\r\n"));
    const size_t total = static_cast<size_t>(c.count) * static_cast<size_t>(c.size);
    EXPECT_EQ(client().Read(total, c.chunk), Pattern(total));
    EXPECT_EQ(tls().Pending(), 0u);
  }
}

TEST_F(TlsSession, AllRecordsReceivedAreDecryptedBeforeTheSocketIsReadAgain) {
  ASSERT_EQ(client().ReadLine(), "* ready good");
  ASSERT_TRUE(client().SendText("RECORDS 3 100 joined\r\n"));
  char first[10];
  ASSERT_EQ(tls().Recv(first, sizeof first), 10);
  // All three records came in one segment: what is left is held, not waiting in the socket.
  EXPECT_EQ(tls().Pending(), 290u);
  EXPECT_EQ(client().Read(290), Pattern(300).substr(10));
}

TEST_F(TlsSession, LargeSendsGoOutInRecordsAndComeBack) {
  ASSERT_EQ(client().ReadLine(), "* ready good");
  const std::string text = Pattern(100000);  // several records of the largest size
  ASSERT_TRUE(client().SendText("ECHO " + text + "\r\n"));
  EXPECT_EQ(client().Read(text.size() + 2, 65536), text + "\r\n");
}

TEST_F(TlsSession, CloseNotifyEndsTheStreamAfterItsData) {
  ASSERT_EQ(client().ReadLine(), "* ready good");
  ASSERT_TRUE(client().SendText("ECHO last words\r\nCLOSE\r\n"));
  EXPECT_EQ(client().ReadLine(), "last words");
  char c;
  EXPECT_EQ(tls().Recv(&c, 1), 0);
  EXPECT_EQ(tls().Recv(&c, 1), 0);  // and stays ended
}

TEST_F(TlsSession, CloseWithoutCloseNotifyEndsLikeAClose) {
  ASSERT_EQ(client().ReadLine(), "* ready good");
  ASSERT_TRUE(client().SendText("DROP\r\n"));
  char c;
  EXPECT_EQ(tls().Recv(&c, 1), 0);
}

TEST_F(TlsSession, PartialRecordBeforeACloseIsNeverHandedOut) {
  ASSERT_EQ(client().ReadLine(), "* ready good");
  ASSERT_TRUE(client().SendText("HALFDROP\r\n"));
  EXPECT_EQ(client().Read(1000), "partial");
}

TEST_F(TlsSession, BadRecordEndsTheStreamWithoutItsBytes) {
  ASSERT_EQ(client().ReadLine(), "* ready good");
  ASSERT_TRUE(client().SendText("CORRUPT\r\n"));
  EXPECT_EQ(client().Read(1000), "good");
  char c;
  EXPECT_EQ(tls().Recv(&c, 1), 0);
  EXPECT_EQ(tls().Send("x", 1), -1);
}

TEST_F(TlsSession, ReceiveTimeOutLeavesTheChannelUsable) {
  ASSERT_EQ(client().ReadLine(), "* ready good");
  ASSERT_TRUE(client().SendText("STALL\r\n"));
  client().sockets().SetRecvTimeout(client().socket(), 300);
  char c;
  EXPECT_EQ(tls().Recv(&c, 1), -1);
  EXPECT_EQ(client().sockets().LastError(), 10060);
  client().sockets().SetRecvTimeout(client().socket(), 10000);
  EXPECT_EQ(client().ReadLine(), "awake");
  ASSERT_TRUE(client().SendText("ECHO still here\r\n"));
  EXPECT_EQ(client().ReadLine(), "still here");
}

TEST_F(TlsSession, ShutdownEndsSending) {
  ASSERT_EQ(client().ReadLine(), "* ready good");
  tls().Shutdown();
  EXPECT_EQ(tls().Send("x", 1), -1);
}

// --- Broken handshakes ------------------------------------------------------------------------

struct BrokenCase {
  const char* name;
  std::string reply;  // what the server sends after the ClientHello, then it closes
  const char* status;
};

const BrokenCase kBrokenCases[] = {
    {"PlaintextGreeting", "+OK POP3 server ready\r\n", "did not answer with TLS"},
    {"PlaintextOnAnSmtpPort", "220 mail.example.org ESMTP\r\n", "did not answer with TLS"},
    {"FatalAlert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), "TLS handshake failed"},
    {"DataRecordForAHello", std::string("\x17\x03\x03\x00\x05hello", 10), "TLS handshake failed"},
    {"HalfAServerHello", std::string("\x16\x03\x03\x00\x40\x02\x00\x00", 8),
     "closed the connection"},
    {"NothingAtAll", "", "closed the connection"},
};

class TlsBrokenHandshake : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(TlsBrokenHandshake, FailsAtOnceWithItsWords) {
  const BrokenCase& c = GetParam();
  ScriptServer server;
  ASSERT_TRUE(server.listening());
  server.Pause(200);  // the ClientHello arrives meanwhile
  if (!c.reply.empty()) server.Send(c.reply);
  server.Pause(100).Close();
  server.Start();
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  std::string status;
  const uint64_t start = client.sockets().NowMs();
  EXPECT_EQ(client.Handshake(Trusting("localhost"), &status), TlsResult::kHandshakeFailed);
  EXPECT_NE(status.find(c.status), std::string::npos) << status;
  // Loose: only that it did not wait for the handshake's time-out.
  EXPECT_LT(client.sockets().NowMs() - start, 5000u);
  EXPECT_EQ(client.tls->Send("x", 1), -1);
  char byte;
  EXPECT_LE(client.tls->Recv(&byte, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsBrokenHandshake, ::testing::ValuesIn(kBrokenCases),
                         [](const ::testing::TestParamInfo<BrokenCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(TlsChannel, SilentServerFailsAtTheHandshakeTimeOut) {
  ScriptServer server;
  ASSERT_TRUE(server.listening());
  server.Stall();
  server.Start();
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  TlsClientOptions options = Trusting("localhost");
  options.timeout_ms = 600;
  std::string status;
  const uint64_t start = client.sockets().NowMs();
  EXPECT_EQ(client.Handshake(options, &status), TlsResult::kHandshakeFailed);
  EXPECT_NE(status.find("timed out"), std::string::npos) << status;
  EXPECT_LT(client.sockets().NowMs() - start, 5000u);
  server.Stop();
}

TEST(TlsChannel, NameGoesIntoTheHelloButAnAddressDoesNot) {
  for (const std::string name : {"mail.example.org", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(name);
    ScriptServer server;
    ASSERT_TRUE(server.listening());
    server.Pause(300).Close();
    server.Start();
    {
      Client client(server.port());
      ASSERT_TRUE(client.connected());
      std::string status;
      EXPECT_EQ(client.Handshake(Trusting(name), &status), TlsResult::kHandshakeFailed);
    }
    ASSERT_TRUE(server.WaitDone(10000));
    const bool sent = server.received().find(name) != std::string::npos;
    EXPECT_EQ(sent, name == "mail.example.org");
  }
}

TEST(TlsChannel, NothingGoesThroughBeforeAHandshake) {
  std::unique_ptr<TlsChannel> tls = CreateTlsChannel();
  char c;
  EXPECT_EQ(tls->Send("x", 1), -1);
  EXPECT_EQ(tls->Recv(&c, 1), -1);
  EXPECT_EQ(tls->Pending(), 0u);
  tls->Shutdown();  // harmless
}

}  // namespace
}  // namespace qvmail
