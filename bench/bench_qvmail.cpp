// The cases of our own controls, driven through their C++ interface as an application would:
// properties set once, then the methods. "qvmail" has FastReply on, "qvmail_quiet" keeps the
// quiet rule (every reply ends only after 500 ms without data).
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "framework/object.h"
#include "mime/entity.h"
#include "pop/pop_ctrl.h"
#include "pop/pop_text.h"
#include "smtp/smtp_ctrl.h"
#include "smtp/smtp_text.h"
#include "transport/sound.h"

namespace qvbench {
namespace {

using qvmail::CQVPOPCtrl;
using qvmail::CQVSMTPCtrl;

// One silent player serves every control built here. The controls receive its address, so it sits
// at namespace scope, where it outlives the controls that the cases create and destroy.
qvmail::SilentSoundPlayer g_silent;

// The size of a mailbox message as the server counts it (every LF sent as CR LF).
size_t Octets(const std::string& mailbox_message) {
  // Adds one byte per LF for the CR that the server puts before it: "a\nb\n" is 4 bytes in the
  // mailbox and counts as 6. A text that already had CR LF line ends would be counted too high.
  return mailbox_message.size() +
         static_cast<size_t>(std::count(mailbox_message.begin(), mailbox_message.end(), '\n'));
}

// A template because the POP and SMTP controls are separate types here; it needs nothing from them
// but a SetFastReply method.
template <class Control>
void SetFastReply(Control& control, bool fast) {
  control.SetFastReply(fast);
}

// Returns a control that is configured but not yet connected. The caller may still change
// properties, as UseTls does with the port, and must then call Login before a retrieval.
std::unique_ptr<CQVPOPCtrl> NewPop(const Account& account, bool fast) {
  auto pop = std::make_unique<CQVPOPCtrl>(qvmail::PlatformSocketLayer(), &g_silent);
  // The reset comes before the setters, so that nothing it resets can undo a value set below.
  pop->OnResetState();
  pop->SetHostName(GetServers().host);
  pop->SetMailPort(static_cast<int16_t>(GetServers().pop3_port));
  pop->SetUserName(account.user);
  pop->SetPassword(account.password);
  // RETR takes no argument, so the message to fetch is chosen here, once for every later RETR on
  // this control.
  pop->SetMessageNumber("1");
  pop->SetRecvTimeout(10000);
  SetFastReply(*pop, fast);
  return pop;
}

// The TLS works: Security 2 (POP3, TLS from the connect) or 1 (SMTP, STARTTLS), the
// certificate verified against the peers' CA alone.
template <class Control>
void UseTls(Control& control, int16_t security, uint16_t port) {
  // Checked because a refused setting must not pass unnoticed: the case would otherwise report
  // figures for a session without the TLS it is named after.
  if (control.SetSecurity(security) != qvmail::kSOk) Fail("Security refused");
  control.SetVerifyCertificate(true);
  control.SetTrustedCertificates(GetServers().ca_file);
  // Replaces the port that NewPop or NewSmtp stored, so UseTls has to run after them and before
  // the control connects.
  control.SetMailPort(static_cast<int16_t>(port));
}

// For methods that return 0 on success. The message string is built only on failure, so a passing
// call inside a timed loop costs one comparison.
void Check(int status, const char* what) {
  if (status != 0) Fail(std::string(what) + " returned status " + std::to_string(status));
}

// Leaves the control connected and authenticated. The connect call reports failure as 0, the
// reverse of USER and PASS, which is why it cannot go through Check.
void Login(CQVPOPCtrl& pop) {
  if (pop.ConnectToPOPServer() == 0) Fail("ConnectToPOPServer failed");
  Check(pop.USER(), "USER");
  Check(pop.PASS(), "PASS");
}

// Times whole sessions: each iteration connects, logs in, retrieves and quits on the same control,
// whose properties are set once before the loop.
void PopSession(benchmark::State& state, bool fast, bool tls = false) {
  const std::string expected = MailboxMessage(GetSizes().session_message);
  auto pop = NewPop(kSessionAccount, fast);
  if (tls) UseTls(*pop, qvmail::kSecurityImplicit, GetServers().pop3s_port);
  MemoryProbe probe;
  for (auto _ : state) {
    Login(*pop);
    Check(pop->STAT(), "STAT");
    Check(pop->RETR(), "RETR");
    // No DELE is sent, so QUIT leaves the seeded message in the mailbox and the next iteration
    // finds it again.
    Check(pop->QUIT(), "QUIT");
  }
  // Looks at what the last iteration left in the control. It stands outside the loop so that the
  // check is not timed, and it relies on these properties still being readable after QUIT.
  if (pop->GetTotalMessages() != 1 || pop->GetMessageSubject().empty()) {
    Fail("the session did not see the seeded message");
  }
  // The byte figure is computed from the expected text, not counted on the connection.
  Report(state, probe, static_cast<double>(Octets(expected)), 1);
  CheckMessage(pop->GetMessage(), expected, true, "qvmail");  // after the peak was read
}

// Times RETR alone: one login before the loop, then the same message again and again over that
// connection.
void PopRetrMedium(benchmark::State& state, bool fast) {
  // Only the length is kept. The temporary text is gone before the probe starts, and it is built
  // again after the report for the comparison.
  const size_t octets = Octets(MailboxMessage(GetSizes().medium_message));
  auto pop = NewPop(kMediumAccount, fast);
  Login(*pop);
  MemoryProbe probe;
  const auto retrieve = [&] {
    Check(pop->RETR(), "RETR");
    // Allows the kept text to be up to 8 bytes shorter than the computed count: for 900,000
    // octets, 899,992 still passes. Only sizes are compared here because this runs within the
    // timed loop; the content is compared once, at the end.
    if (pop->GetMessage().size() + 8 < octets) Fail("RETR kept less than the message");
  };
  retrieve();  // the session's first retrieval: not timed, but its memory counts
  for (auto _ : state) retrieve();
  Report(state, probe, static_cast<double>(octets), 1);
  // After the timing and the peak were taken.
  CheckMessage(pop->GetMessage(), MailboxMessage(GetSizes().medium_message), true, "qvmail");
  // The status is ignored, since the figures have been reported and the message compared by now.
  pop->QUIT();
}

void PopRetrLargeToFile(benchmark::State& state, bool fast, bool tls = false) {
  const size_t octets = Octets(MailboxMessage(GetSizes().large_message));
  // The plain and the TLS case write to different files, so neither overwrites the other's
  // capture.
  const std::string path =
      GetServers().work_dir + (tls ? "/capture-qvmail-tls.eml" : "/capture-qvmail.eml");
  auto pop = NewPop(kLargeAccount, fast);
  if (tls) UseTls(*pop, qvmail::kSecurityImplicit, GetServers().pop3s_port);
  // Set before the first RETR, so that each retrieval of this case goes to the file.
  pop->SetLocalFileName(path);
  Login(*pop);
  MemoryProbe probe;
  Check(pop->RETR(), "RETR");  // the session's first retrieval: not timed, but its memory counts
  for (auto _ : state) Check(pop->RETR(), "RETR");
  struct stat st {};
  // The size in st is read only if stat succeeded. This is a lower bound on the length; the
  // content of the file is not compared here.
  if (stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) < octets) {
    Fail("the capture file is shorter than the message");
  }
  Report(state, probe, static_cast<double>(octets), 1);
  pop->QUIT();
}

// Returns an unconnected control with a single recipient and no body. Callers add the body and any
// copies, and may replace the recipient or the port before the first send.
std::unique_ptr<CQVSMTPCtrl> NewSmtp(uint16_t port, bool fast) {
  auto smtp = std::make_unique<CQVSMTPCtrl>(qvmail::PlatformSocketLayer(), &g_silent);
  smtp->OnResetState();
  smtp->SetHostName(GetServers().host);
  smtp->SetMailPort(static_cast<int16_t>(port));
  smtp->SetDomainName(kDomain);
  smtp->SetSender(kSender);
  smtp->SetRecipient(kRecipient);
  smtp->SetMessageSubject(kSubject);
  smtp->SetRecvTimeout(10000);
  SetFastReply(*smtp, fast);
  return smtp;
}

// Times SendMail of the 2 KB message to three recipients (Recipient, CC and BC).
void TimeSessionSends(benchmark::State& state, CQVSMTPCtrl& smtp) {
  // Together with the Recipient from NewSmtp this makes three envelope recipients.
  smtp.SetCC(kCc);
  smtp.SetBC(kBc);
  const std::string body = MessageBody(GetSizes().session_message);
  smtp.SetMessageBody(body);
  // WireText is given the CC address but not the BC one, because a blind copy does not show in the
  // header. The size is worked out before the probe starts, so this temporary text is not
  // measured.
  const size_t bytes = WireText(body, kCc).size();
  MemoryProbe probe;
  for (auto _ : state) Check(smtp.SendMail(), "SendMail");
  Report(state, probe, static_cast<double>(bytes), 1);
}

// Without TLS the message goes to the sink. With TLS, UseTls moves the control to the submission
// port, and a user name and password are set as well.
void SmtpSend(benchmark::State& state, bool fast, bool tls = false) {
  auto smtp = NewSmtp(GetServers().sink_port, fast);
  if (tls) {
    UseTls(*smtp, qvmail::kSecurityUpgrade, GetServers().submission_port);
    smtp->SetUserName(kSessionAccount.user);
    smtp->SetPassword(kSessionAccount.password);
  }
  TimeSessionSends(state, *smtp);
}

// (v): FastReply True against exim, which offers PIPELINING and SIZE: EHLO, then MAIL (with
// SIZE=) and the three RCPTs in one write.
void SmtpSendPipelined(benchmark::State& state) {
  // The temporary control lives until the end of this full expression, so the reference passed on
  // stays valid for the whole timed run.
  TimeSessionSends(state, *NewSmtp(GetServers().exim_port, true));
}

// (w): 1,000 recipients on the sink, pipelined: Recipient and 999 blind copies (BC), so that
// the header block is that of one recipient.
void SmtpManyRecipients(benchmark::State& state) {
  auto smtp = NewSmtp(GetServers().sink_port, true);
  const std::vector<std::string> recipients = ManyRecipients();
  std::string bc;
  // Starts at 1 because entry 0 becomes the Recipient. The separator is added from the second
  // blind copy on, so recipients a, b, c give "b, c" with no stray comma.
  for (size_t i = 1; i < recipients.size(); ++i) bc += (i > 1 ? ", " : "") + recipients[i];
  smtp->SetRecipient(recipients[0]);
  smtp->SetBC(bc);
  const std::string body = MessageBody(GetSizes().session_message);
  smtp->SetMessageBody(body);
  const size_t bytes = WireText(body, "").size();
  MemoryProbe probe;
  for (auto _ : state) Check(smtp->SendMail(), "SendMail");
  // Passes the number of recipients as the last argument, where the single-message cases pass 1.
  Report(state, probe, static_cast<double>(bytes), static_cast<double>(recipients.size()));
}

// One iteration is a whole burst of separate SendMail calls, so bytes and count cover them all:
// 1,000 messages of 2,000 bytes are reported as 2,000,000 bytes and 1,000.
void SmtpBurst(benchmark::State& state, bool fast) {
  auto smtp = NewSmtp(GetServers().sink_port, fast);
  const std::string body = MessageBody(GetSizes().session_message);
  smtp->SetMessageBody(body);
  const size_t count = GetSizes().burst_count;
  const size_t bytes = count * WireText(body, "").size();
  MemoryProbe probe;
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) Check(smtp->SendMail(), "SendMail");
  }
  Report(state, probe, static_cast<double>(bytes), static_cast<double>(count));
}

// The default piece size serves the ordinary case; the "qvmail_piece64k" registration passes 65536
// to time the same body in larger pieces.
void SmtpData(benchmark::State& state, bool fast, int32_t piece_size = 500) {
  auto smtp = NewSmtp(GetServers().sink_port, fast);
  smtp->SetDataPieceSize(piece_size);
  const std::string body = MessageBody(GetSizes().data_body);
  smtp->SetMessageBody(body);
  const size_t bytes = WireText(body, "").size();
  MemoryProbe probe;
  Check(smtp->SendMail(), "SendMail");  // the first send: not timed, but its memory counts
  for (auto _ : state) Check(smtp->SendMail(), "SendMail");
  Report(state, probe, static_cast<double>(bytes), 1);
}

// The host's list box, as ExpandMailList calls it: "Clear" and "AddItem" by name.
class ListBox : public qvmail::Object {
 public:
  // The numbers given out here mean something only to Invoke below, so the two must change
  // together. For an unknown name the output is left untouched and an error code is returned.
  qvmail::HResult GetIdOfName(const std::string& name, int32_t* dispid) override {
    if (name == "Clear") {
      *dispid = 1;
    } else if (name == "AddItem") {
      *dispid = 2;
    } else {
      return qvmail::kDispEUnknownName;
    }
    return qvmail::kSOk;
  }
  qvmail::HResult Invoke(int32_t dispid, uint16_t, const std::vector<qvmail::Value>& args,
                         qvmail::Value*) override {
    // Id 1 empties the list; any other id counts as AddItem, and a call without arguments adds
    // nothing yet still succeeds. The result pointer is never written.
    if (dispid == 1) {
      // Clearing is what keeps the final size check valid: without it, three expansions of a
      // 1,000-member list would leave 3,000 items.
      items_.clear();
    } else if (!args.empty()) {
      items_.push_back(args[0].string_value());
    }
    return qvmail::kSOk;
  }
  size_t size() const { return items_.size(); }

 private:
  std::vector<std::string> items_;
};

// Each iteration is a complete ExpandMailList call. The case keeps its own shared pointer to the
// list box, so that it can read the size after the loop.
void SmtpExpand(benchmark::State& state, bool fast) {
  auto smtp = NewSmtp(GetServers().exim_port, fast);
  auto list = std::make_shared<ListBox>();
  smtp->SetListBoxName(list);
  smtp->SetMailList(kListName);
  MemoryProbe probe;
  for (auto _ : state) Check(smtp->ExpandMailList(), "ExpandMailList");
  // Demands the exact count, so missing members and leftovers from an earlier iteration both fail.
  if (list->size() != GetSizes().list_members) Fail("the list box did not get every member");
  Report(state, probe, 0, static_cast<double>(GetSizes().list_members));
}

// Unlike SmtpExpand, this connects and greets once, outside the timing, and then measures EXPN
// alone on the open connection.
void SmtpExpn(benchmark::State& state, bool fast) {
  auto smtp = NewSmtp(GetServers().exim_port, fast);
  auto list = std::make_shared<ListBox>();
  smtp->SetListBoxName(list);
  smtp->SetMailList(kListName);
  if (smtp->ConnectToSMTPServer() == 0) Fail("ConnectToSMTPServer failed");
  Check(smtp->HELO(), "HELO");
  MemoryProbe probe;
  // exim reads the list on a connection's first EXPN: not timed, as in every client's case.
  Check(smtp->EXPN(), "EXPN");
  for (auto _ : state) Check(smtp->EXPN(), "EXPN");
  if (list->size() != GetSizes().list_members) Fail("the list box did not get every member");
  Report(state, probe, 0, static_cast<double>(GetSizes().list_members));
  smtp->QUIT();
}

// The pure functions, on inputs prepared outside the timed loop.
enum class Text { kRemoveDotStuffing, kAddDotStuffing, kParseMessage, kComposeMessage, kCopy };

// Runs in two steps: the first switch prepares the input for the chosen function, the second calls
// that function in the timed loop. A new Text value needs a case in the second switch, and in the
// first unless the plain body suits it.
void TextCase(benchmark::State& state, Text which, size_t size) {
  const std::string body = MessageBody(size);
  std::string input;
  qvmail::MessageFields fields;
  switch (which) {
    case Text::kRemoveDotStuffing:
      // Stuffed beforehand, so that the timed call has the kind of text it is meant to undo.
      input = qvmail::AddDotStuffing("\r\n" + body);
      break;
    case Text::kParseMessage:
      // As RETR hands it over: from the status line's CR LF through the terminating line.
      input = "\r\n" + qvmail::AddDotStuffing(WireText(body, "")) + ".\r\n";
      break;
    case Text::kComposeMessage:
      // Composing works from fields, so input stays empty in this case. The date is formatted once
      // here and is not part of the timing.
      fields = {
          kRecipient, kCc, kSender, qvmail::FormatMessageDate(), kSubject, qvmail::kDefaultXMailer,
          body};
      break;
    default:
      // Serves both kAddDotStuffing and kCopy, which take the body as it is.
      input = body;
      break;
  }
  MemoryProbe probe;
  for (auto _ : state) {
    switch (which) {
      case Text::kRemoveDotStuffing:
        // DoNotOptimize keeps the result observable; without it the compiler could drop work whose
        // result nobody uses.
        benchmark::DoNotOptimize(qvmail::RemoveDotStuffing(input));
        break;
      case Text::kAddDotStuffing:
        benchmark::DoNotOptimize(qvmail::AddDotStuffing(input));
        break;
      case Text::kParseMessage:
        benchmark::DoNotOptimize(qvmail::ParseMessage(input, false));
        break;
      case Text::kComposeMessage:
        benchmark::DoNotOptimize(qvmail::ComposeMessage(fields));
        break;
      case Text::kCopy: {
        // The baseline for the text functions: one allocation, one copy and one release per
        // iteration, over the same number of bytes as the body.
        std::string copy(input);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        break;
      }
    }
  }
  // Composing reports the body size because its input string is empty and would give 0 bytes.
  Report(state, probe,
         static_cast<double>(which == Text::kComposeMessage ? body.size() : input.size()), 1);
}

// A message with one attachment of `size` bytes: composed as DATA sends it (MIME, then line
// ends and dot-stuffing), or read back into its text and attachment.
void MimeCase(benchmark::State& state, bool compose, size_t size) {
  std::string data(size, '\0');
  uint32_t x = 12345;
  // A linear congruential generator that wraps modulo 2^32. The top 8 bits are used because the
  // low bits of such a generator repeat in short cycles. From 12345 the first state is 3554416254,
  // which gives the byte 0xD3. The fixed seed makes the attachment the same in every run.
  for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  qvmail::MimeMessageFields m;
  const std::string date = qvmail::FormatMessageDate();
  m.fields = {kRecipient, kCc, kSender, date, kSubject, qvmail::kDefaultXMailer, "See attached."};
  m.domain = "bench.test";
  m.attachments = {{"attachment.bin", data}};
  std::string raw, wire;
  // Composed once before the probe, because the parse case needs a finished message to read.
  qvmail::ComposeMimeMessage(m, &raw);
  MemoryProbe probe;
  for (auto _ : state) {
    if (compose) {
      // Both output strings are declared outside the loop and handed in again on each pass. The
      // two calls are timed together, since the second turns the first one's result into DATA
      // text.
      qvmail::ComposeMimeMessage(m, &raw);
      qvmail::ToDataText(raw, &wire);
      benchmark::DoNotOptimize(wire.data());
    } else {
      const qvmail::mime::MessageParts parts = qvmail::mime::ReadMessageParts(raw);
      // The count is tested first, so element 0 is read only when there is exactly one attachment.
      if (parts.attachments.size() != 1 || parts.attachments[0].data.size() != size) {
        Fail("the attachment did not read back");
      }
      benchmark::DoNotOptimize(parts.attachments[0].data.data());
    }
    benchmark::ClobberMemory();
  }
  // Counts the attachment's own bytes, not the longer encoded message, so composing and parsing
  // report the same amount.
  Report(state, probe, static_cast<double>(size), 1);
}

// The copy baseline goes under the client name "copy" and the functions under "qvmail_fn", so both
// can share one work name. The lambda captures by value because it runs after this function has
// returned.
void RegisterText(const char* work, Text which, size_t size, int iterations) {
  Registrar(
      work, which == Text::kCopy ? "copy" : "qvmail_fn",
      [which, size](benchmark::State& s) { TextCase(s, which, size); }, 10, iterations);
}

// Each kind of work: the quiet rule where it can finish in reasonable time, FastReply for all.
const bool kRegistered = [] {
  // This initializer runs for its side effect, during the start-up of the program: it registers
  // the cases before the benchmarks run. The lambdas capture fast by value, since the loop
  // variable is gone by then.
  for (bool fast : {true, false}) {
    const char* client = fast ? "qvmail" : "qvmail_quiet";
    const int few = fast ? 20 : 5;
    Registrar(
        "a_pop_session", client, [fast](benchmark::State& s) { PopSession(s, fast); }, few,
        fast ? 5 : 1);
    Registrar(
        "b_pop_retr_900k", client, [fast](benchmark::State& s) { PopRetrMedium(s, fast); },
        fast ? 20 : 3);
    Registrar(
        "d_smtp_send_2k", client, [fast](benchmark::State& s) { SmtpSend(s, fast); }, few,
        fast ? 5 : 1);
    Registrar(
        "g_smtp_expn_1000", client, [fast](benchmark::State& s) { SmtpExpn(s, fast); },
        fast ? 20 : 3);
    // Ends the quiet pass here, so the cases below exist only with FastReply on.
    if (!fast) continue;
    Registrar(
        "p_pop_session_tls", client, [](benchmark::State& s) { PopSession(s, true, true); }, 20, 5);
    Registrar(
        "q_smtp_send_tls", client, [](benchmark::State& s) { SmtpSend(s, true, true); }, 20, 5);
    Registrar(
        "r_pop_retr_20m_tls", client,
        [](benchmark::State& s) { PopRetrLargeToFile(s, true, true); }, 10);
    Registrar(
        "c_pop_retr_20m_file", client, [fast](benchmark::State& s) { PopRetrLargeToFile(s, fast); },
        10);
    Registrar(
        "e_smtp_send_1000", client, [fast](benchmark::State& s) { SmtpBurst(s, fast); }, 5);
    Registrar(
        "f_smtp_data_10m", client, [fast](benchmark::State& s) { SmtpData(s, fast); }, 10);
    // The same work name as the case above under another client name, so that the two piece sizes
    // can be compared side by side.
    Registrar(
        "f_smtp_data_10m", "qvmail_piece64k",
        [fast](benchmark::State& s) { SmtpData(s, fast, 65536); }, 10);
    Registrar(
        "g_smtp_expand_1000", client, [fast](benchmark::State& s) { SmtpExpand(s, fast); }, 10);
    Registrar("v_smtp_pipelined_2k", client, SmtpSendPipelined, 20, 5);
    Registrar("w_smtp_rcpt_1000", client, SmtpManyRecipients, 20, 5);
  }
  const size_t small = GetSizes().text_small, large = GetSizes().text_large;
  const struct {
    const char* prefix;
    Text which;
  } texts[] = {{"h_remove_dot_stuffing", Text::kRemoveDotStuffing},
               {"h_add_dot_stuffing", Text::kAddDotStuffing},
               {"h_parse_message", Text::kParseMessage},
               {"h_compose_message", Text::kComposeMessage}};
  // Both directions use the large size; the captured flag selects the branch in MimeCase.
  for (const bool compose : {true, false}) {
    Registrar(
        compose ? "i_mime_compose_10m" : "i_mime_parse_10m", "qvmail_fn",
        [compose, large](benchmark::State& s) { MimeCase(s, compose, large); }, 10, 5);
  }
  // Four registrations per function: the function and a plain copy, each at both sizes. The large
  // text gets 5 iterations instead of 50, which keeps the run time in bounds.
  for (const auto& t : texts) {
    RegisterText((std::string(t.prefix) + "_1m").c_str(), t.which, small, 50);
    RegisterText((std::string(t.prefix) + "_10m").c_str(), t.which, large, 5);
    RegisterText((std::string(t.prefix) + "_1m").c_str(), Text::kCopy, small, 50);
    RegisterText((std::string(t.prefix) + "_10m").c_str(), Text::kCopy, large, 5);
  }
  // The value only gives the constant something to hold; the registrations above are the purpose.
  return true;
}();

}  // namespace
}  // namespace qvbench
