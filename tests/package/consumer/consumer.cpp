// Uses the installed library as a program would: the pure functions, a control's properties and
// persistence, a refused connection reported as WSAError, and, when the environment names local
// servers (QVMAIL_SMTP_PORT, QVMAIL_POP3_PORT, QVMAIL_CONSUMER_USER/_PASSWORD), a message sent
// and read back. Prints one line per check; exits 1 if any failed.
#include <qvmail/qvmail.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

int failures = 0;

// A failed check is counted and the run goes on, so one run reports all of its failures; main
// turns the count into the exit code.
void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

class Events : public qvmail::EventSink {
 public:
  // Keeps just the event whose id main has set, and looks at the argument list before reading its
  // first value.
  void OnEvent(int32_t dispid, const std::vector<qvmail::Value>& args) override {
    if (dispid == wsa_error_dispid && !args.empty()) wsa_errors.push_back(args[0].short_value());
  }
  int32_t wsa_error_dispid = 0;
  std::vector<int> wsa_errors;
};

// An unset variable and one that does not start with a number both give 0, which main takes as "no
// server".
int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

}  // namespace

int main() {
  Check(qvmail::ParseReplyCode("250-first\r\n250 last\r\n") == 250, "ParseReplyCode");
  Check(qvmail::CleanAddress("Alice <alice@test.example>") == "alice@test.example", "CleanAddress");
  Check(qvmail::ParseMessage("\r\nSubject: hi\r\n\r\nbody\r\n.\r\n", false).subject == "hi",
        "ParseMessage");
  Check(qvmail::mime::DecodeBase64(qvmail::mime::EncodeBase64("caf\xe9 au lait")) ==
            "caf\xe9 au lait",
        "base64 both ways");
  qvmail::Value port;
  // The order of the && matters: `port` is read only after the conversion has reported success.
  Check(qvmail::ChangeType(qvmail::Value::String("2525"), qvmail::VarType::kShort, &port) ==
                qvmail::kSOk &&
            port.short_value() == 2525,
        "ChangeType");

  // Settings survive a save and a load through the library's stream form.
  qvmail::CQVSMTPCtrl saved;
  saved.SetHostName("mail.test.example");
  saved.SetMailPort(2525);
  qvmail::PropertyStream stream;
  saved.Save(stream);
  qvmail::CQVSMTPCtrl loaded;
  // A second stream is built from the saved bytes, so loading starts at the beginning and depends
  // on nothing but those bytes.
  qvmail::PropertyStream again(stream.bytes());
  loaded.Load(again);
  Check(loaded.GetHostName() == "mail.test.example" && loaded.GetMailPort() == 2525,
        "properties saved and loaded");

  // Nothing listens on loopback port 9: the connection is refused (10061, reported as 61).
  {
    qvmail::CQVPOPCtrl pop;
    auto events = std::make_shared<Events>();
    // The id has to be set before the connection is tried, or OnEvent would pass over the event.
    // The sink is shared, so main can still read what it collected.
    events->wsa_error_dispid = qvmail::CQVPOPCtrl::kEventWSAError;
    pop.AdviseEvents(events);
    pop.SetHostName("127.0.0.1");
    pop.SetMailPort(9);
    pop.ConnectToPOPServer();
    Check(!events->wsa_errors.empty() && events->wsa_errors.front() == 61,
          "refused connection fires WSAError 61");
  }
  Check(qvmail::PlatformSoundPlayer().PlaySound("/nonexistent.wav", qvmail::kEventSoundFlags) == 0,
        "a missing sound file plays nothing");

  const int smtp_port = EnvInt("QVMAIL_SMTP_PORT"), pop_port = EnvInt("QVMAIL_POP3_PORT");
  const char* user = std::getenv("QVMAIL_CONSUMER_USER");
  const char* password = std::getenv("QVMAIL_CONSUMER_PASSWORD");
  // All four settings are needed; with one missing, the round trip is left out and does not count
  // as a failure.
  if (smtp_port != 0 && pop_port != 0 && user != nullptr && password != nullptr) {
    const std::string subject = "consumer " + std::to_string(std::rand());
    qvmail::CQVSMTPCtrl smtp;
    smtp.SetFastReply(true);
    smtp.SetHostName("127.0.0.1");
    smtp.SetMailPort(static_cast<int16_t>(smtp_port));
    smtp.SetDomainName("consumer.test.example");
    smtp.SetSender("consumer@test.example");
    // The recipient is built from the login name, so the message lands in the mailbox that the
    // POP3 half opens.
    smtp.SetRecipient(std::string(user) + "@test.example");
    smtp.SetMessageSubject(subject);
    smtp.SetMessageBody("sent through the installed library");
    Check(smtp.SendMail() == 0, "SendMail to the local server");

    qvmail::CQVPOPCtrl pop;
    pop.SetFastReply(true);
    pop.SetHostName("127.0.0.1");
    pop.SetMailPort(static_cast<int16_t>(pop_port));
    pop.SetUserName(user);
    pop.SetPassword(password);
    pop.SetRecvTimeout(5000);
    // Connecting reports success with a nonzero value, while the commands after it report success
    // with 0.
    const bool connected = pop.ConnectToPOPServer() != 0;
    // The && chain keeps the protocol's order and stops at the first refusal. STAT comes last
    // because it supplies the message count used below.
    const bool ok = connected && pop.USER() == 0 && pop.PASS() == 0 && pop.STAT() == 0;
    std::string got;
    if (ok && pop.GetTotalMessages() > 0) {
      // POP3 numbers messages from 1, so the count is also the number of the last message, where a
      // new delivery is expected.
      pop.SetMessageNumber(std::to_string(pop.GetTotalMessages()));
      if (pop.RETR() == 0) got = pop.GetMessageSubject();
    }
    // QUIT is sent even when the login failed, as long as there is a connection to end.
    if (connected) pop.QUIT();
    // `got` stays empty when any step before it failed. The subject is not empty, so this one
    // check reports all of those cases.
    Check(got == subject, "the message read back over POP3");
  }
  // The count itself would be a poor exit code: the system keeps only 8 bits, and 256 failures
  // would look like 0.
  return failures == 0 ? 0 : 1;
}
