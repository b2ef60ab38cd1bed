// The POCO Net anchor: POP3ClientSession and SMTPClientSession as an application would use
// them. The message text is sent as a stream (sendMessage(std::istream&)), so that POCO puts
// the same bytes on the wire as the other clients instead of composing MIME of its own.
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/MailRecipient.h>
#include <Poco/Net/POP3ClientSession.h>
#include <Poco/Net/SMTPClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureSMTPClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace qvbench {
namespace {

using Poco::Net::POP3ClientSession;
using Poco::Net::SMTPClientSession;
using Poco::Net::SocketAddress;
using Poco::Net::StreamSocket;

// A connected socket with TCP_NODELAY on, for the sessions' socket constructors. POCO leaves
// the option off, and its documentation's advice for request-reply protocols is to turn it on
// (StreamSocket::setNoDelay): with it off every small command waits for the peer's delayed
// acknowledgement (about 40 ms here), which measures the kernel's timer, not POCO.
StreamSocket Connected(uint16_t port) {
  StreamSocket socket;
  socket.connect(SocketAddress(GetServers().host, port));
  socket.setNoDelay(true);
  return socket;
}

// The TLS works: one client Context per process, as NetSSL's documentation sets one up, with
// the peers' CA as the only trusted root (caLocation, no default CAs) and VERIFY_RELAXED, which
// for a client verifies the server's chain; the session checks the certificate's name against
// the host name given ("localhost", which the certificate names; the address is 127.0.0.1).
Poco::Net::Context::Ptr TlsContext() {
  static const Poco::Net::Context::Ptr context = [] {
    Poco::Net::initializeSSL();
    return Poco::Net::Context::Ptr(
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", GetServers().ca_file,
                               Poco::Net::Context::VERIFY_RELAXED, 9, false));
  }();
  return context;
}
constexpr char kTlsHostName[] = "localhost";

StreamSocket SecureConnected(uint16_t port) {
  Poco::Net::SecureStreamSocket socket(SocketAddress(GetServers().host, port), kTlsHostName,
                                       TlsContext());
  socket.setNoDelay(true);
  return socket;
}

template <class F>
void Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const Poco::Exception& e) {
    Fail(std::string(what) + ": " + e.displayText());
  } catch (const std::exception& e) {
    Fail(std::string(what) + ": " + e.what());
  }
}

void PopSession(benchmark::State& state, bool tls) {
  MemoryProbe probe;
  size_t bytes = 0;
  std::string last;
  for (auto _ : state) {
    Guarded("POP3 session", [&] {
      POP3ClientSession session(tls ? SecureConnected(GetServers().pop3s_port)
                                    : Connected(GetServers().pop3_port));
      session.login(kSessionAccount.user, kSessionAccount.password);
      if (session.messageCount() != 1) Fail("STAT did not see the seeded message");
      std::ostringstream message;
      session.retrieveMessage(1, message);
      bytes = message.str().size();
      session.close();  // QUIT
      last = message.str();
    });
  }
  Report(state, probe, static_cast<double>(bytes), 1);
  CheckMessage(last, SeededMessage(kSessionAccount), false, "POCO Net");  // after the peak
}

void PopRetr(benchmark::State& state, const Account& account, const char* capture_name,
             bool tls = false) {
  Guarded("POP3 retrieval", [&] {
    POP3ClientSession session(tls ? SecureConnected(GetServers().pop3s_port)
                                  : Connected(GetServers().pop3_port));
    session.login(account.user, account.password);
    const std::string path = GetServers().work_dir + "/" + (capture_name ? capture_name : "");
    MemoryProbe probe;
    size_t bytes = 0;
    std::ostringstream message;
    const auto retrieve = [&] {
      if (capture_name == nullptr) {
        message.str(std::string());
        session.retrieveMessage(1, message);
        bytes = message.str().size();
      } else {
        // A buffered std::ofstream, the stream POCO's documentation hands retrieveMessage.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        session.retrieveMessage(1, file);
        bytes = static_cast<size_t>(file.tellp());
      }
    };
    retrieve();  // the session's first retrieval: not timed, but its memory counts
    for (auto _ : state) retrieve();
    Report(state, probe, static_cast<double>(bytes), 1);
    // After the timing and the peak were taken.
    if (capture_name == nullptr) {
      CheckMessage(message.str(), SeededMessage(account), false, "POCO Net");
    } else {
      CheckMessageFile(path, SeededMessage(account), false, "POCO Net");
    }
    session.close();
  });
}

void SendOne(const std::string& wire, const std::vector<std::string>& recipients,
             uint16_t port = 0) {
  SMTPClientSession session(Connected(port != 0 ? port : GetServers().sink_port));
  session.login(kDomain);  // the greeting, then EHLO
  session.sendAddresses(kSender, recipients);
  session.sendData();
  std::istringstream text(wire);
  session.sendMessage(text);
  session.close();  // QUIT
}

// To exim's submission port: EHLO, STARTTLS, EHLO and AUTH PLAIN, then as above.
void SendOneTls(const std::string& wire, const std::vector<std::string>& recipients) {
  Poco::Net::SecureSMTPClientSession session(Connected(GetServers().submission_port));
  session.login(kDomain);
  if (!session.startTLS(TlsContext())) Fail("STARTTLS refused");
  session.login(kDomain, SMTPClientSession::AUTH_PLAIN, kSessionAccount.user,
                kSessionAccount.password);
  session.sendAddresses(kSender, recipients);
  session.sendData();
  std::istringstream text(wire);
  session.sendMessage(text);
  session.close();  // QUIT
}

void SmtpSendTls(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().session_message), kCc);
  MemoryProbe probe;
  for (auto _ : state) {
    Guarded("send", [&] { SendOneTls(wire, {kRecipient, kCc, kBc}); });
  }
  Report(state, probe, static_cast<double>(wire.size()), 1);
}

void SmtpSend(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().session_message), kCc);
  MemoryProbe probe;
  for (auto _ : state) {
    Guarded("send", [&] { SendOne(wire, {kRecipient, kCc, kBc}); });
  }
  Report(state, probe, static_cast<double>(wire.size()), 1);
}

// (v): to exim, which offers PIPELINING. SMTPClientSession has no pipelining: sendAddresses
// sends MAIL and each RCPT and waits for each reply, as its documentation describes.
void SmtpSendPipelined(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().session_message), kCc);
  MemoryProbe probe;
  for (auto _ : state) {
    Guarded("send", [&] { SendOne(wire, {kRecipient, kCc, kBc}, GetServers().exim_port); });
  }
  Report(state, probe, static_cast<double>(wire.size()), 1);
}

void SmtpBurst(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().session_message), "");
  const size_t count = GetSizes().burst_count;
  MemoryProbe probe;
  for (auto _ : state) {
    Guarded("send", [&] {
      for (size_t i = 0; i < count; ++i) SendOne(wire, {kRecipient});
    });
  }
  Report(state, probe, static_cast<double>(count * wire.size()), static_cast<double>(count));
}

void SmtpData(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().data_body), "");
  MemoryProbe probe;
  Guarded("send", [&] { SendOne(wire, {kRecipient}); });  // the first send: not timed
  for (auto _ : state) {
    Guarded("send", [&] { SendOne(wire, {kRecipient}); });
  }
  Report(state, probe, static_cast<double>(wire.size()), 1);
}

void Expn(SMTPClientSession& session) {
  std::string response;
  const int status = session.sendCommand("EXPN", kListName, response);
  if (status != 250) Fail("EXPN refused: " + response);
  const size_t lines = static_cast<size_t>(std::count(response.begin(), response.end(), '\n')) + 1;
  if (lines != GetSizes().list_members) {
    Fail("EXPN did not list every member: " + std::to_string(lines) + " lines, " +
         response.substr(0, 80));
  }
}

void SmtpExpand(benchmark::State& state) {
  MemoryProbe probe;
  for (auto _ : state) {
    Guarded("EXPN", [&] {
      SMTPClientSession session(Connected(GetServers().exim_port));
      session.login(kDomain);
      Expn(session);
      session.close();
    });
  }
  Report(state, probe, 0, static_cast<double>(GetSizes().list_members));
}

void SmtpExpn(benchmark::State& state) {
  Guarded("EXPN", [&] {
    SMTPClientSession session(Connected(GetServers().exim_port));
    session.login(kDomain);
    MemoryProbe probe;
    Expn(session);  // exim reads the list on a connection's first EXPN: not timed
    for (auto _ : state) Expn(session);
    Report(state, probe, 0, static_cast<double>(GetSizes().list_members));
    session.close();
  });
}

const Registrar kCases[] = {
    {"a_pop_session", "poco", [](benchmark::State& s) { PopSession(s, false); }, 20, 5},
    {"b_pop_retr_900k", "poco", [](benchmark::State& s) { PopRetr(s, kMediumAccount, nullptr); }},
    {"c_pop_retr_20m_file", "poco",
     [](benchmark::State& s) { PopRetr(s, kLargeAccount, "capture-poco.eml"); }, 10},
    {"d_smtp_send_2k", "poco", SmtpSend, 20, 5},
    {"e_smtp_send_1000", "poco", SmtpBurst, 5},
    {"f_smtp_data_10m", "poco", SmtpData, 10},
    {"g_smtp_expand_1000", "poco", SmtpExpand, 10},
    {"g_smtp_expn_1000", "poco", SmtpExpn},
    {"p_pop_session_tls", "poco", [](benchmark::State& s) { PopSession(s, true); }, 20, 5},
    {"q_smtp_send_tls", "poco", SmtpSendTls, 20, 5},
    {"v_smtp_pipelined_2k", "poco", SmtpSendPipelined, 20, 5},
    {"r_pop_retr_20m_tls", "poco",
     [](benchmark::State& s) { PopRetr(s, kLargeAccount, "capture-poco-tls.eml", true); }, 10},
};

}  // namespace
}  // namespace qvbench
