// The floor: a raw loopback client that moves the same bytes as the controls and does nothing
// else (no events, no parsing beyond finding where a reply ends). No client can be faster.

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace qvbench {
namespace {

void PopSession(benchmark::State& state) {
  MemoryProbe probe;
  size_t bytes = 0;
  for (auto _ : state) {
    RawConnection c(GetServers().host, GetServers().pop3_port);
    FloorLogin(c, kSessionAccount);
    c.SendAll("STAT\r\n");
    c.ReadLine();
    c.SendAll("RETR 1\r\n");
    bytes = c.ReadUntilTerminator();
    c.SendAll("QUIT\r\n");
    c.ReadLine();
  }
  Report(state, probe, static_cast<double>(bytes), 1);
}

void PopRetr(benchmark::State& state, const Account& account, const char* capture_name) {
  RawConnection c(GetServers().host, GetServers().pop3_port);
  FloorLogin(c, account);
  const std::string path = GetServers().work_dir + "/" + (capture_name ? capture_name : "");
  MemoryProbe probe;
  size_t bytes = 0;
  const auto retrieve = [&] {
    c.SendAll("RETR 1\r\n");
    if (capture_name == nullptr) {
      bytes = c.ReadUntilTerminator();
      return;
    }
    CaptureFile file(path);
    bytes = c.ReadUntilTerminator([&file](const char* data, size_t n) { file.Write(data, n); });
  };
  retrieve();  // the session's first retrieval: not timed, but its memory counts
  for (auto _ : state) retrieve();
  Report(state, probe, static_cast<double>(bytes), 1);
  c.SendAll("QUIT\r\n");
  c.ReadLine();
}

// One message with the same commands as SendMail: greeting, HELO, MAIL, one RCPT per
// recipient, DATA, the text, QUIT. `stuffed` ends with the terminating line; `piece` 0 sends it
// in one write.
void SendOne(const std::string& stuffed, int recipients, size_t piece) {
  static const char* const kTo[] = {kRecipient, kCc, kBc};
  RawConnection c(GetServers().host, GetServers().sink_port);
  c.ReadSmtpReply();
  c.SendAll(std::string("HELO ") + kDomain + "\r\n");
  c.ReadSmtpReply();
  c.SendAll(std::string("MAIL FROM: <") + kSender + ">\r\n");
  c.ReadSmtpReply();
  for (int i = 0; i < recipients; ++i) {
    c.SendAll(std::string("RCPT TO: <") + kTo[i] + ">\r\n");
    c.ReadSmtpReply();
  }
  c.SendAll("DATA\r\n");
  c.ReadSmtpReply();
  if (piece == 0) {
    // One write, corked as the control's stream of pieces is, so that the kernel sends full
    // segments only (the write is larger than the socket buffer and goes out in parts).
    c.SetCork(true);
    c.SendAll(stuffed);
    c.SetCork(false);
  } else {
    // Small writes are joined by the kernel into full segments while they stream (as the
    // control has it); the terminating line goes out at once, so that the reply is not held
    // up.
    const size_t text = stuffed.size() - 3;
    c.SetCork(true);
    for (size_t offset = 0; offset < text; offset += piece) {
      c.SendAll(stuffed.data() + offset, std::min(piece, text - offset));
    }
    c.SetCork(false);
    c.SendAll(stuffed.data() + text, 3);
  }
  c.ReadSmtpReply();
  c.SendAll("QUIT\r\n");
  c.EndSending();
  c.ReadSmtpReply();
}

// SendMail's commands where the server offers PIPELINING: greeting, EHLO, MAIL (with the SIZE
// the control gives it when the server offers SIZE) and every RCPT in one write, their replies,
// DATA, the text in one write, QUIT.
void SendPipelined(uint16_t port, bool size, const std::string& stuffed,
                   const std::vector<std::string>& recipients) {
  std::string envelope = std::string("MAIL FROM: <") + kSender + ">";
  if (size) envelope += " SIZE=" + std::to_string(stuffed.size() - 3);
  envelope += "\r\n";
  for (const std::string& to : recipients) envelope += "RCPT TO: <" + to + ">\r\n";
  RawConnection c(GetServers().host, port);
  c.ReadSmtpReply();
  c.SendAll(std::string("EHLO ") + kDomain + "\r\n");
  c.ReadSmtpReply();
  c.SendAll(envelope);
  c.ReadSmtpReplies(recipients.size() + 1);
  c.SendAll("DATA\r\n");
  c.ReadSmtpReply();
  c.SendAll(stuffed);
  c.ReadSmtpReply();
  c.SendAll("QUIT\r\n");
  c.EndSending();
  c.ReadSmtpReply();
}

// (v): the 2 KB message to three recipients through exim, which offers PIPELINING and SIZE.
void SmtpSendPipelined(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().session_message), kCc);
  const std::string stuffed = Stuffed(wire) + ".\r\n";
  MemoryProbe probe;
  for (auto _ : state) SendPipelined(GetServers().exim_port, true, stuffed, {kRecipient, kCc, kBc});
  Report(state, probe, static_cast<double>(wire.size()), 1);
}

// (w): the 2 KB message to many recipients on the sink (PIPELINING, no SIZE), the raw
// pipelined client: MAIL and every RCPT in one write.
void SmtpManyRecipients(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().session_message), "");
  const std::string stuffed = Stuffed(wire) + ".\r\n";
  const std::vector<std::string> recipients = ManyRecipients();
  MemoryProbe probe;
  for (auto _ : state) SendPipelined(GetServers().sink_port, false, stuffed, recipients);
  Report(state, probe, static_cast<double>(wire.size()), static_cast<double>(recipients.size()));
}

void SmtpSend(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().session_message), kCc);
  const std::string stuffed = Stuffed(wire) + ".\r\n";
  MemoryProbe probe;
  for (auto _ : state) SendOne(stuffed, 3, 0);
  Report(state, probe, static_cast<double>(wire.size()), 1);
}

void SmtpBurst(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().session_message), "");
  const std::string stuffed = Stuffed(wire) + ".\r\n";
  const size_t count = GetSizes().burst_count;
  MemoryProbe probe;
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) SendOne(stuffed, 1, 0);
  }
  Report(state, probe, static_cast<double>(count * wire.size()), static_cast<double>(count));
}

void SmtpData(benchmark::State& state, size_t piece) {
  const std::string wire = WireText(MessageBody(GetSizes().data_body), "");
  const std::string stuffed = Stuffed(wire) + ".\r\n";
  MemoryProbe probe;
  SendOne(stuffed, 1, piece);  // the first send: not timed, but its memory counts
  for (auto _ : state) SendOne(stuffed, 1, piece);
  Report(state, probe, static_cast<double>(wire.size()), 1);
}

void Expn(RawConnection& c) {
  c.SendAll(std::string("EXPN ") + kListName + "\r\n");
  c.ReadSmtpReply();
}

void SmtpExpand(benchmark::State& state) {
  MemoryProbe probe;
  for (auto _ : state) {
    RawConnection c(GetServers().host, GetServers().exim_port);
    c.ReadSmtpReply();
    c.SendAll(std::string("HELO ") + kDomain + "\r\n");
    c.ReadSmtpReply();
    Expn(c);
    c.SendAll("QUIT\r\n");
    c.EndSending();
    c.ReadSmtpReply();
  }
  Report(state, probe, 0, static_cast<double>(GetSizes().list_members));
}

void SmtpExpn(benchmark::State& state) {
  RawConnection c(GetServers().host, GetServers().exim_port);
  c.ReadSmtpReply();
  c.SendAll(std::string("HELO ") + kDomain + "\r\n");
  c.ReadSmtpReply();
  MemoryProbe probe;
  Expn(c);  // exim reads the list on a connection's first EXPN: not timed (see bench/notes.md)
  for (auto _ : state) Expn(c);
  Report(state, probe, 0, static_cast<double>(GetSizes().list_members));
  c.SendAll("QUIT\r\n");
  c.EndSending();
  c.ReadSmtpReply();
}

const Registrar kCases[] = {
    {"a_pop_session", "floor", PopSession, 20, 5},
    {"b_pop_retr_900k", "floor", [](benchmark::State& s) { PopRetr(s, kMediumAccount, nullptr); }},
    {"c_pop_retr_20m_file", "floor",
     [](benchmark::State& s) { PopRetr(s, kLargeAccount, "capture-floor.eml"); }, 10},
    {"d_smtp_send_2k", "floor", SmtpSend, 20, 5},
    {"e_smtp_send_1000", "floor", SmtpBurst, 5},
    {"f_smtp_data_10m", "floor_500", [](benchmark::State& s) { SmtpData(s, 500); }, 10},
    {"f_smtp_data_10m", "floor_large", [](benchmark::State& s) { SmtpData(s, 0); }, 10},
    {"g_smtp_expand_1000", "floor", SmtpExpand, 10},
    {"g_smtp_expn_1000", "floor", SmtpExpn},
    {"v_smtp_pipelined_2k", "floor", SmtpSendPipelined, 20, 5},
    {"w_smtp_rcpt_1000", "floor", SmtpManyRecipients, 20, 5},
};

}  // namespace
}  // namespace qvbench
