#include "host/cli.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>

#include "framework/control_base.h"
#include "host/deadline_socket.h"
#include "host/host_objects.h"
#include "host/password.h"
#include "host/saved_message.h"
#include "host/script.h"
#include "host/script_lexer.h"
#include "host/tracing_socket.h"
#include "mime/entity.h"
#include "mime/header.h"
#include "pop/pop_ctrl.h"
#include "pop/pop_text.h"
#include "shell/dispatch.h"
#include "smtp/smtp_ctrl.h"
#include "smtp/smtp_text.h"
#include "transport/connection.h"
#include "transport/sound.h"
#include "transport/wsa_errors.h"

namespace qvmail {
namespace host {

bool ParsePort(const std::string& text, int* port) {
  int32_t value = 0;
  if (!ParseInt32(text, &value) || value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

namespace {

// What the host keeps of the server's words for its messages: a few lines, each clipped. The
// control holds the replies themselves; the host never holds more than this, whatever the
// server sends.
constexpr size_t kKeptLineLimit = 512;
constexpr size_t kKeptLines = 16;

// One line the server sent (clipped), with the command line it answered.
struct ReplyLine {
  std::string command;
  std::string text;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void AppendClipped(std::string* line, const char* data, size_t size) {
  if (line->size() < kKeptLineLimit)
    line->append(data, std::min(size, kKeptLineLimit - line->size()));
}

// A backstop for what no socket call bounds (a host name look-up that hangs): the process ends
// with the temporary-failure status a little after --max-time. `qvmail script` ends so at the
// limit itself (its output is written line by line, so nothing written is lost).
constexpr int kBackstopGraceMs = 3000;
char g_backstop_message[160];
size_t g_backstop_size = 0;

void OnBackstop(int) {
  ssize_t ignored = write(STDERR_FILENO, g_backstop_message, g_backstop_size);
  (void)ignored;
  _exit(kExitTempFail);
}

void ArmBackstop(const std::string& program, const std::string& max_time_text, uint64_t ms,
                 int grace_ms) {
  const int n = std::snprintf(g_backstop_message, sizeof g_backstop_message,
                              "%s: gave up after --max-time %s seconds\n", program.c_str(),
                              max_time_text.c_str());
  g_backstop_size = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof g_backstop_message - 1);
  std::signal(SIGALRM, OnBackstop);
  itimerval timer{};
  const uint64_t total = ms + static_cast<uint64_t>(grace_ms);
  timer.it_value.tv_sec = static_cast<time_t>(total / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>((total % 1000) * 1000);
  setitimer(ITIMER_REAL, &timer, nullptr);
}

// One control created by ProgID, driven by name, with what its events said kept for messages.
class Session {
 public:
  // `reply_lines`: keep the recent reply-code lines (SMTP); else only each call's first line.
  Session(const std::string& program, const char* prog_id, const ServerOptions& server,
          bool reply_lines)
      : program_(program),
        reply_lines_(reply_lines),
        server_(server),
        deadline_(PlatformSocketLayer()),
        sockets_(deadline_, server.verbose ? stderr : nullptr) {
    if (server.max_time_ms != 0) {
      deadline_.SetTimeLimit(server.max_time_ms);
      ArmBackstop(program, server.max_time_text, server.max_time_ms, kBackstopGraceMs);
    }
    control_ = CreateControlByProgId(prog_id, sockets_, &player_);
    if (!control_) return;
    for (size_t i = 0; i < control_->event_count(); ++i) {
      const EventEntry& event = control_->events()[i];
      if (std::strcmp(event.name, "PacketReceived") == 0) packet_received_ = event.dispid;
      if (std::strcmp(event.name, "WSAError") == 0) wsa_error_ = event.dispid;
    }
    control_->control().AdviseEvents(std::make_shared<Collector>(*this));
  }

  bool ok() const { return control_ != nullptr; }
  // The POP3 control itself, for its library operations; null for another control.
  CQVPOPCtrl* pop() {
    auto* table = dynamic_cast<TableControl<CQVPOPCtrl>*>(control_.get());
    return table == nullptr ? nullptr : &table->typed_control();
  }
  // The SMTP control itself, for what the names cannot hand over without a copy; null for
  // another control.
  CQVSMTPCtrl* smtp() {
    auto* table = dynamic_cast<TableControl<CQVSMTPCtrl>*>(control_.get());
    return table == nullptr ? nullptr : &table->typed_control();
  }

  // Puts a property by name; false (with a message) when the control refused it.
  bool Put(const char* name, Value value) {
    std::vector<Value> args;
    args.push_back(std::move(value));  // a large text is handed over, not copied
    HResult hr = InvokeByName(*control_, name, kInvokePropertyPut, args, nullptr);
    if (!Failed(hr)) return true;
    Fail(std::string("setting ") + name + " was refused: " + DescribeHResult(hr));
    return false;
  }

  Value Get(const char* name) {
    Value result;
    HResult hr = InvokeByName(*control_, name, kInvokePropertyGet, {}, &result);
    if (Failed(hr)) Fail(std::string("reading ") + name + " was refused: " + DescribeHResult(hr));
    return result;
  }

  std::string GetString(const char* name) {
    Value v = Get(name), s;
    if (v.type() == VarType::kString) return v.string_value();
    return Failed(ChangeType(v, VarType::kString, &s)) ? std::string() : s.string_value();
  }

  // Calls a method by name and returns its result as a number (0 for none).
  int32_t Call(const char* name) {
    step_first_line_.clear();
    step_has_line_ = false;
    step_received_ = false;
    step_text_.clear();
    step_wsa_error_ = 0;
    step_longest_line_ = 0;
    if (!reply_lines_) {
      partial_line_.clear();
      partial_length_ = 0;
    }
    Value result, number;
    HResult hr = InvokeByName(*control_, name, kInvokeMethod, {}, &result);
    if (Failed(hr)) {
      Fail(std::string("calling ") + name + " was refused: " + DescribeHResult(hr));
      return -1;
    }
    if (result.is_empty() || Failed(ChangeType(result, VarType::kLong, &number))) return 0;
    return number.long_value();
  }

  // While on, the text that the next calls receive is kept whole (up to the control's reply
  // cap), for a command whose output is the reply itself.
  void KeepStepText(bool on) { keep_step_text_ = on; }
  const std::string& step_text() const { return step_text_; }

  bool step_received() const { return step_received_; }
  // The first line the last Call received (clipped, without its line end), or as much of it as
  // came; empty when nothing came.
  const std::string& step_first_line() const {
    return step_has_line_ ? step_first_line_ : partial_line_;
  }
  // The first line of the session (the greeting), clipped; empty when none came.
  const std::string& first_line() const { return first_line_; }
  bool received_any() const { return received_any_; }
  // The most recent complete lines that start with three digits (SMTP replies), oldest first.
  const std::deque<ReplyLine>& recent_lines() const { return recent_lines_; }
  // The first socket error of the last Call in the Windows Sockets numbering; 0 for none.
  int32_t step_wsa_error() const { return step_wsa_error_; }
  // The longest line the last Call received (its line end not counted, a line in progress
  // included): one of kReplyCap characters or more is more than any reply the control keeps.
  size_t step_longest_line() const { return step_longest_line_; }
  // True once --max-time ended the session.
  bool expired() { return deadline_.expired(); }

  // "WSAError 61 (connection refused)" for the first socket error of the last Call; for a
  // failed TLS upgrade (1101-1105) the control's SecurityStatus in its place.
  std::string DescribeStepSocketError() {
    if (step_wsa_error_ == 0) return std::string();
    const int32_t event = step_wsa_error_ - 10000;
    if (IsTlsFailure(step_wsa_error_)) {
      return "TLS: " + GetString("SecurityStatus") + " (WSAError " + std::to_string(event) + ")";
    }
    return "WSAError " + std::to_string(event) + " (" + WsaErrorText(step_wsa_error_) + ")";
  }
  // The failures of the TLS series (WSAError 1101-1105), in the Windows Sockets numbering.
  static bool IsTlsFailure(int32_t code) { return code >= 11101 && code <= 11105; }

  void Fail(const std::string& message) const {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), message.c_str());
  }

  // Reports that --max-time ended the session; returns the temporary-failure status.
  int FailExpired() const {
    Fail("gave up after --max-time " + server_.max_time_text + " seconds; the session is closed");
    return kExitTempFail;
  }

 private:
  class Collector : public EventSink {
   public:
    explicit Collector(Session& session) : session_(session) {}
    void OnEvent(int32_t dispid, const std::vector<Value>& args) override {
      if (args.size() != 1) return;
      if (dispid == session_.packet_received_) {
        if (args[0].type() == VarType::kString) {
          session_.Received(args[0].string_value());
        } else {
          Value text;
          if (!Failed(ChangeType(args[0], VarType::kString, &text))) {
            session_.Received(text.string_value());
          }
        }
      } else if (dispid == session_.wsa_error_) {
        Value code;
        if (Failed(ChangeType(args[0], VarType::kShort, &code))) return;
        if (session_.step_wsa_error_ == 0) session_.step_wsa_error_ = code.short_value() + 10000;
        if (session_.server_.verbose) {
          std::fprintf(stderr, "* WSAError %d (%s)\n", code.short_value(),
                       WsaErrorText(code.short_value() + 10000));
        }
      }
    }

   private:
    Session& session_;
  };

  void Received(const std::string& text) {
    if (server_.verbose) TraceLines(stderr, "S: ", text);
    if (text.empty()) return;
    received_any_ = step_received_ = true;
    if (keep_step_text_ && step_text_.size() < kReplyCap) {
      step_text_.append(text, 0, kReplyCap - step_text_.size());
    }
    if (!reply_lines_ && step_has_line_) return;  // nothing more of this call is needed
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t nl = text.find('\n', pos);
      const size_t end = nl == std::string::npos ? text.size() : nl;
      AppendClipped(&partial_line_, text.data() + pos, end - pos);
      partial_length_ += end - pos;
      if (end > pos) partial_ends_in_cr_ = text[end - 1] == '\r';
      if (nl == std::string::npos) break;
      CompleteLine();
      pos = nl + 1;
    }
    step_longest_line_ = std::max(step_longest_line_, partial_length_);
  }

  void CompleteLine() {
    if (partial_length_ > 0 && partial_ends_in_cr_) --partial_length_;
    step_longest_line_ = std::max(step_longest_line_, partial_length_);
    partial_length_ = 0;
    partial_ends_in_cr_ = false;
    if (!partial_line_.empty() && partial_line_.back() == '\r') partial_line_.pop_back();
    if (!received_line_) first_line_ = partial_line_;
    received_line_ = true;
    if (!step_has_line_) step_first_line_ = partial_line_;
    step_has_line_ = true;
    // Only a line that starts with a reply code can explain a refusal; a message's lines pass.
    if (partial_line_.size() >= 3 && IsDigit(partial_line_[0]) && IsDigit(partial_line_[1]) &&
        IsDigit(partial_line_[2])) {
      recent_lines_.push_back({sockets_.last_line(), partial_line_});
      if (recent_lines_.size() > kKeptLines) recent_lines_.pop_front();
    }
    partial_line_.clear();
  }

  std::string program_;
  bool reply_lines_;
  ServerOptions server_;
  DeadlineSocketLayer deadline_;
  TracingSocketLayer sockets_;
  SilentSoundPlayer player_;
  int32_t packet_received_ = -1, wsa_error_ = -1;  // the events' DISPIDs
  bool keep_step_text_ = false;
  std::string step_text_;
  std::string step_first_line_;
  bool step_has_line_ = false;
  bool step_received_ = false;
  int32_t step_wsa_error_ = 0;
  std::string first_line_;
  bool received_line_ = false;
  bool received_any_ = false;
  std::deque<ReplyLine> recent_lines_;
  std::string partial_line_;   // clipped
  size_t partial_length_ = 0;  // not clipped
  bool partial_ends_in_cr_ = false;
  size_t step_longest_line_ = 0;
  std::shared_ptr<AutomationControl> control_;  // last: it goes first
};

std::string CrLfToLf(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Reads `in` to its end in large blocks; false on a read error.
bool ReadAll(std::FILE* in, std::string* bytes) {
  constexpr size_t kBlock = 1 << 16;
  bytes->clear();
  for (;;) {
    const size_t used = bytes->size();
    bytes->resize(used + kBlock);
    const size_t got = std::fread(&(*bytes)[used], 1, kBlock, in);
    bytes->resize(used + got);
    if (got < kBlock) return !std::ferror(in);
  }
}

// --max-time: a positive decimal number of seconds, at most a year.
bool ParseMaxTime(const std::string& text, uint64_t* ms) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || !(seconds > 0) || seconds > 366.0 * 86400) return false;
  *ms = static_cast<uint64_t>(std::ceil(seconds * 1000));
  return true;
}

}  // namespace

// Like the parser's, these messages never repeat a refused value. `implicit_port` is the port
// of implicit TLS for the protocol (995, 465).
bool TakeServerOptions(const Invocation& parsed, int default_port, int implicit_port,
                       ServerOptions* options, std::string* error) {
  options->host = parsed.Value("--host");
  if (options->host.empty()) {
    *error = "--host HOST is required";
    return false;
  }
  const int modes = parsed.Has("--tls") + parsed.Has("--starttls") + parsed.Has("--plaintext");
  if (modes > 1) {
    *error = "choose one of --tls, --starttls and --plaintext";
    return false;
  }
  options->port = parsed.Has("--tls") ? implicit_port : default_port;
  if (parsed.Has("--port") && !ParsePort(parsed.Value("--port"), &options->port)) {
    *error = "--port takes a number from 1 to 65535";
    return false;
  }
  if (parsed.Has("--timeout") &&
      (!ParseInt32(parsed.Value("--timeout"), &options->timeout_ms) || options->timeout_ms < 1)) {
    *error = "--timeout takes a positive number of milliseconds";
    return false;
  }
  if (parsed.Has("--max-time")) {
    options->max_time_text = parsed.Value("--max-time");
    if (!ParseMaxTime(options->max_time_text, &options->max_time_ms)) {
      *error = "--max-time takes a positive number of seconds";
      return false;
    }
  }
  options->verbose = parsed.Has("-v");
  options->quiet_rule = parsed.Has("--quiet-rule");
  // Without a choice the port decides: the implicit-TLS ports, else a required upgrade.
  if (parsed.Has("--tls")) {
    options->security = 2;
  } else if (parsed.Has("--starttls")) {
    options->security = 1;
  } else if (parsed.Has("--plaintext")) {
    options->security = 0;
  } else {
    options->security = options->port == 995 || options->port == 465 ? 2 : 1;
  }
  options->ca_file = parsed.Value("--ca-file");
  options->insecure = parsed.Has("--insecure");
  return true;
}

// Sets the server properties; MailPort holds the port as its 16-bit two's complement.
bool PutServer(Session& session, const ServerOptions& options) {
  if (options.insecure && options.security != 0) {
    session.Fail(
        "warning: --insecure: the server's certificate is not checked, so anyone on "
        "the way can read and change this session");
  }
  return session.Put("HostName", Value::String(options.host)) &&
         session.Put("Security", Value::Short(options.security)) &&
         session.Put("VerifyCertificate", Value::Bool(!options.insecure)) &&
         (options.ca_file.empty() ||
          session.Put("TrustedCertificates", Value::String(options.ca_file))) &&
         session.Put("MailPort", Value::Short(static_cast<int16_t>(options.port))) &&
         session.Put("FastReply", Value::Bool(!options.quiet_rule)) &&
         (options.timeout_ms < 0 || session.Put("RecvTimeout", Value::Long(options.timeout_ms)));
}

// The exit status for a connection that failed with socket error `code` (Windows Sockets
// numbering): a name that does not resolve is permanent, everything else worth a retry.
int SocketErrorStatus(int32_t code) {
  // TLS: a handshake broken on the way is worth a retry; an upgrade the server does not offer
  // and a certificate that fails its checks are not.
  if (code == 11102) return kExitTempFail;
  if (code >= 11101 && code <= 11105) return kExitUnavailable;
  switch (code) {
    case kWsaHostNotFound:
    case kWsaNoData:
    case kWsaNoRecovery:
      return kExitUnavailable;
    default:
      return kExitTempFail;
  }
}

// A POP3 "-ERR" reply's response code (RFC 2449, 3206) decides whether it is worth a retry.
int PopRefusalStatus(const std::string& line, int otherwise) {
  if (strncasecmp(line.c_str(), "-ERR [IN-USE]", 13) == 0 ||
      strncasecmp(line.c_str(), "-ERR [SYS/TEMP]", 15) == 0) {
    return kExitTempFail;
  }
  if (strncasecmp(line.c_str(), "-ERR [SYS/PERM]", 15) == 0) return kExitUnavailable;
  return otherwise;
}

// ---- pop ---------------------------------------------------------------------------------

namespace {

enum class PopCommand { kCapa, kStat, kList, kRetr, kDele, kUidl, kTop };

int RunPop(const Invocation& parsed, PopCommand command) {
  const std::string& program = parsed.program;
  const size_t numbers = parsed.positional.size();
  const std::string number = numbers > 0 ? parsed.positional[0] : std::string();
  switch (command) {
    case PopCommand::kCapa:
    case PopCommand::kStat:
      if (numbers != 0) return UsageError(program, "takes no message number");
      break;
    case PopCommand::kList:
    case PopCommand::kUidl:
      if (numbers > 1) return UsageError(program, "takes at most one message number");
      break;
    case PopCommand::kRetr:
    case PopCommand::kDele:
      if (numbers != 1) return UsageError(program, "takes one message number");
      break;
    case PopCommand::kTop:
      if (numbers != 2) return UsageError(program, "takes a message number and a line count");
      break;
  }
  int32_t top_lines = 0;
  if (command == PopCommand::kTop &&
      (!ParseInt32(parsed.positional[1], &top_lines) || top_lines < 0 || top_lines > 32767)) {
    return UsageError(program, "takes a line count from 0 to 32767, not " + parsed.positional[1]);
  }
  ServerOptions server;
  std::string error;
  if (!TakeServerOptions(parsed, 110, 995, &server, &error)) return UsageError(program, error);
  const bool login = command != PopCommand::kCapa;
  const std::string user = parsed.Value("--user");
  if (login && user.empty()) return UsageError(program, "--user USER is required");
  const std::string mechanism = parsed.Value("--auth");

  std::string password;
  if (login &&
      !ObtainPassword(parsed.Value("--password-file"), user, server.host, &password, &error)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
    return kExitUsage;
  }

  Session session(program, "QVMAIL.QVPOPCtrl.1", server, false);
  if (!session.ok()) {
    session.Fail("the POP3 control is not available");
    return kExitFailed;
  }
  if (!PutServer(session, server) || !session.Put("UserName", Value::String(user)) ||
      !session.Put("Password", Value::String(password)) ||
      !session.Put("MessageNumber", Value::String(number)) ||
      (!mechanism.empty() && !session.Put("AuthMechanism", Value::String(mechanism))) ||
      (command == PopCommand::kTop &&
       !session.Put("TopLines", Value::Short(static_cast<int16_t>(top_lines))))) {
    return kExitFailed;
  }
  const std::string capture = parsed.Value("--capture");
  if (!capture.empty() && !session.Put("LocalFileName", Value::String(capture))) {
    return kExitFailed;
  }
  const std::string attachment_dir = parsed.Value("--attachments");
  if (!attachment_dir.empty()) {
    struct stat st {};
    if (stat(attachment_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "%s: --attachments %s is not a folder\n", program.c_str(),
                   attachment_dir.c_str());
      return kExitUsage;
    }
    if (!session.Put("AttachmentFolder", Value::String(attachment_dir))) return kExitFailed;
  }

  // A refused connection leaves the control an unconnected socket, so the events decide.
  int32_t socket = session.Call("ConnectToPOPServer");
  if (session.expired()) return session.FailExpired();
  if (socket == 0 || session.step_wsa_error() != 0) {
    std::string why = session.DescribeStepSocketError();
    session.Fail("cannot connect to " + server.host + " port " + std::to_string(server.port) +
                 ": " + (why.empty() ? "no socket" : why));
    return session.step_wsa_error() ? SocketErrorStatus(session.step_wsa_error()) : kExitTempFail;
  }
  const std::string greeting = session.step_first_line();
  if (!session.step_received()) {
    session.Fail("no greeting from the server in time");
    return kExitTempFail;
  }
  if (greeting.compare(0, 3, "+OK") != 0) {
    session.Fail("the server's greeting is not +OK: " + greeting);
    return PopRefusalStatus(greeting, kExitUnavailable);
  }

  // Runs one command; on failure reports it, ends the session and sets *status.
  int exit_status = kExitOk;
  std::string failed_line;  // the first line of the reply to the step that failed
  auto step = [&](const char* method) {
    int32_t status = session.Call(method);
    if (session.expired()) {
      exit_status = session.FailExpired();
      return false;
    }
    if (status == 0) return true;
    std::string message = std::string(method) + " failed with status " + std::to_string(status) +
                          " (" + PopStatusText(status) + "); ";
    if (session.step_wsa_error() != 0) message += session.DescribeStepSocketError() + "; ";
    const bool auth = std::strcmp(method, "USER") == 0 || std::strcmp(method, "PASS") == 0 ||
                      std::strcmp(method, "AUTH") == 0;
    if (!session.step_received()) {
      message += "no reply from the server";
      exit_status = kExitTempFail;
    } else {
      failed_line = session.step_first_line();
      message += "the server replied: " + session.step_first_line();
      exit_status =
          PopRefusalStatus(session.step_first_line(), auth ? kExitAuthRefused : kExitFailed);
    }
    session.Fail(message);
    if (std::strcmp(method, "QUIT") != 0) session.Call("QUIT");
    return false;
  };

  if (command == PopCommand::kCapa) {
    if (!step("CAPA")) return exit_status;
    const std::string lines = CrLfToLf(session.GetString("Capabilities"));
    if (!lines.empty()) std::printf("%s\n", lines.c_str());
  } else if (!mechanism.empty() ? !step("AUTH") : !step("USER") || !step("PASS")) {
    return exit_status;
  }

  if (command == PopCommand::kStat) {
    if (!step("STAT")) return exit_status;
    Value count, as_long;
    count = session.Get("TotalMessages");
    if (Failed(ChangeType(count, VarType::kLong, &as_long))) return kExitFailed;
    std::printf("%d message%s\n", as_long.long_value(), as_long.long_value() == 1 ? "" : "s");
  } else if (command == PopCommand::kList) {
    session.KeepStepText(true);
    const bool ok = step("LIST");
    session.KeepStepText(false);
    if (!ok) return exit_status;
    const std::string reply = CrLfToLf(session.step_text());
    size_t pos = reply.find('\n');
    const std::string status_line = reply.substr(0, pos);
    if (status_line.compare(0, 4, "+OK ") == 0 && pos + 1 >= reply.size()) {
      std::printf("%s\n", status_line.substr(4).c_str());  // one message: "+OK N SIZE"
    } else {
      while (pos != std::string::npos && pos + 1 < reply.size()) {
        const size_t end = reply.find('\n', pos + 1);
        const std::string line = reply.substr(pos + 1, end - pos - 1);
        if (line == ".") break;
        std::printf("%s\n", line.c_str());
        pos = end;
      }
    }
  } else if (command == PopCommand::kUidl) {
    if (!step("UIDL")) return exit_status;
    std::printf("%s\n", CrLfToLf(session.GetString("UniqueID")).c_str());
  } else if (command == PopCommand::kRetr || command == PopCommand::kTop) {
    const char* method = command == PopCommand::kRetr ? "RETR" : "TOP";
    // The message streams to the file as it arrives: its own bytes, whatever its size.
    const std::string save = parsed.Value("--save");
    SavedMessage saved;
    if (!save.empty()) {
      if (!saved.Open(save, &error)) {
        session.Fail(error);
        session.Call("QUIT");
        return kExitUsage;
      }
      session.pop()->set_message_sink(&saved);
    }
    const bool ok = step(method);
    if (!save.empty()) session.pop()->set_message_sink(nullptr);
    if (!ok) {
      // step() said why; a reply without its terminating line says so too.
      saved.Discard();
      if (IsPositiveReply(failed_line)) {
        session.Fail(std::string(method) +
                     ": the message did not come whole (no terminating line); nothing saved");
        if (exit_status == kExitFailed) exit_status = kExitTempFail;
      }
      return exit_status;
    }
    if (!save.empty() && !saved.Close(&error)) {
      session.Fail(error);
      session.Call("QUIT");
      return kExitFailed;
    }
    if (save != "-") {
      std::string body = session.GetString("MessageBody");
      if (body.compare(0, 2, "\r\n") == 0) body.erase(0, 2);
      // A MIME message shows its decoded fields and its first text part; any other its text.
      std::string header = session.GetString("MessageHeader");
      if (header.compare(0, 2, "\r\n") == 0) header.erase(0, 2);
      std::string_view mime_version;
      const bool is_mime = mime::FindHeaderField(header, "MIME-Version", &mime_version);
      std::printf("From: %s\nDate: %s\nSubject: %s\n\n", session.GetString("DecodedSender").c_str(),
                  session.GetString("MessageDate").c_str(),
                  session.GetString("DecodedSubject").c_str());
      std::string shown = CrLfToLf(is_mime ? session.GetString("MessageText") : body);
      std::fwrite(shown.data(), 1, shown.size(), stdout);
      const std::string saved_files = session.GetString("Attachments");
      size_t start = 0;
      while (start < saved_files.size()) {
        size_t end = saved_files.find("\r\n", start);
        if (end == std::string::npos) end = saved_files.size();
        std::printf("\nattachment saved: %s", saved_files.substr(start, end - start).c_str());
        start = end + 2;
      }
      if (!saved_files.empty()) std::printf("\n");
      std::fflush(stdout);
    }
    if (!capture.empty() && access(capture.c_str(), F_OK) != 0) {
      session.Fail("warning: the capture file " + capture + " could not be written");
    }
    Value truncated;
    if (save.empty() && !Failed(ChangeType(session.Get("Truncated"), VarType::kBool, &truncated)) &&
        truncated.bool_value()) {
      session.Fail("the message is larger than the size limit of " +
                   session.GetString("MessageSizeLimit") +
                   " bytes: its body was left out (--save FILE stores it whole)");
      session.Call("QUIT");
      return kExitFailed;
    }
  } else if (command == PopCommand::kDele) {
    if (!step("DELE")) return exit_status;
  }
  if (!step("QUIT")) return exit_status;
  if (command == PopCommand::kDele) std::printf("message %s deleted\n", number.c_str());
  return kExitOk;
}

}  // namespace

int RunPopCapa(const Invocation& invocation) { return RunPop(invocation, PopCommand::kCapa); }
int RunPopStat(const Invocation& invocation) { return RunPop(invocation, PopCommand::kStat); }
int RunPopList(const Invocation& invocation) { return RunPop(invocation, PopCommand::kList); }
int RunPopRetr(const Invocation& invocation) { return RunPop(invocation, PopCommand::kRetr); }
int RunPopDele(const Invocation& invocation) { return RunPop(invocation, PopCommand::kDele); }
int RunPopUidl(const Invocation& invocation) { return RunPop(invocation, PopCommand::kUidl); }
int RunPopTop(const Invocation& invocation) { return RunPop(invocation, PopCommand::kTop); }

// ---- send and expand -----------------------------------------------------------------------

namespace {

bool StartsWithWord(const std::string& line, const char* word) {
  const size_t n = std::strlen(word);
  return strncasecmp(line.c_str(), word, n) == 0 && (line.size() == n || line[n] == ' ');
}

// The exit status of an SMTP refusal with `code` of the command line `command` ("" for the
// greeting).
int SmtpRefusalStatus(int32_t code, const std::string& command) {
  if (code >= 400 && code <= 499) return kExitTempFail;
  if (code < 500 || code > 599) return kExitFailed;
  if (command.empty() || StartsWithWord(command, "HELO") || StartsWithWord(command, "EHLO")) {
    return kExitUnavailable;
  }
  if (StartsWithWord(command, "AUTH")) return kExitAuthRefused;
  if (StartsWithWord(command, "MAIL") || StartsWithWord(command, "RCPT") ||
      StartsWithWord(command, "DATA") || command == ".") {
    return kExitDataRefused;
  }
  return kExitFailed;
}

// The reply code at the start of `line`, or -1.
int32_t LineCode(const std::string& line) {
  if (line.size() < 3 || line.find_first_not_of("0123456789") < 3) return -1;
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return -1;
  return std::atoi(line.substr(0, 3).c_str());
}

// Explains an SMTP status and returns the exit status: -1 is a missing reply (or connection),
// else the server's line.
int ReportSmtpFailure(Session& session, const char* method, int32_t status,
                      const ServerOptions& server) {
  if (session.expired()) return session.FailExpired();
  if (Session::IsTlsFailure(session.step_wsa_error())) {
    session.Fail("cannot connect to " + server.host + " port " + std::to_string(server.port) +
                 ": " + session.DescribeStepSocketError());
    return SocketErrorStatus(session.step_wsa_error());
  }
  if (status == -1 && !session.received_any()) {
    const int32_t code = session.step_wsa_error();
    std::string why = code == 0 ? "no reply" : session.DescribeStepSocketError();
    session.Fail("cannot connect to " + server.host + " port " + std::to_string(server.port) +
                 ": " + why);
    return code == 0 ? kExitTempFail : SocketErrorStatus(code);
  }
  // A greeting that is not 2xx is what went wrong, whatever the later replies said.
  const int32_t greeting_code = LineCode(session.first_line());
  if (greeting_code != -1 && (greeting_code < 200 || greeting_code > 299)) {
    session.Fail(std::string(method) +
                 " failed: the server's greeting is not 2xx: " + session.first_line());
    return SmtpRefusalStatus(greeting_code, "");
  }
  if (status == -1 && session.step_longest_line() >= kReplyCap) {
    static_assert(kReplyCap == 1000000, "the message names the cap");
    session.Fail(std::string(method) + " failed: the reply exceeded 1,000,000 characters");
    return kExitFailed;
  }
  if (status == -1) {
    std::string why = session.step_wsa_error() ? "; " + session.DescribeStepSocketError() : "";
    session.Fail(std::string(method) + " failed: no complete reply from the server in time" + why);
    return kExitTempFail;
  }
  const auto& lines = session.recent_lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (LineCode(it->text) != status) continue;
    std::string what = it->command == "." ? std::string("the message") : it->command;
    session.Fail(std::string(method) + " failed: the server refused " + what + " with " +
                 std::to_string(status) + ": " + it->text);
    return SmtpRefusalStatus(status, it->command);
  }
  session.Fail(std::string(method) + " failed: " + SmtpStatusText(status));
  return SmtpRefusalStatus(status, "?");
}

// The body as SMTP wants it: CR LF line ends, without the final line end (the control adds
// one).
bool HasBareLineFeed(const std::string& text) {
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', nl + 1)) {
    if (nl == 0 || text[nl - 1] != '\r') return true;
  }
  return false;
}

std::string BodyForSmtp(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, nl - pos);
    if (nl == 0 || text[nl - 1] != '\r') out.push_back('\r');
    out.push_back('\n');
    pos = nl + 1;
  }
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.resize(out.size() - 2);
  return out;
}

std::string LocalDomain() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// A --body-file that the control reads as it sends, so that it is never held whole; without
// the body's final line end (the control ends the body with one of its own), as BodyForSmtp.
class BodyFile : public ByteSource {
 public:
  ~BodyFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // False when `path` is no regular file that can be opened (it is then read whole).
  bool Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    length_ = static_cast<uint64_t>(st.st_size);
    char c = 0;
    if (length_ > 0 && ::pread(fd_, &c, 1, static_cast<off_t>(length_ - 1)) == 1 && c == '\n') {
      --length_;
      if (length_ > 0 && ::pread(fd_, &c, 1, static_cast<off_t>(length_ - 1)) == 1 && c == '\r') {
        --length_;
      }
    }
    return true;
  }
  bool Rewind() override {
    offset_ = 0;
    return true;
  }
  int64_t Read(char* buffer, size_t size) override {
    if (offset_ >= length_) return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, length_ - offset_));
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : -1;  // -1: the file became shorter
        return -1;
      }
      offset_ += static_cast<uint64_t>(n);
      return n;
    }
  }
  // Why the last read failed: an errno, -1 for a file that became shorter, 0 for none.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  uint64_t length_ = 0, offset_ = 0;
  int error_ = 0;
};

// Reads FILE, or standard input for "" or "-"; false with a message on stderr.
bool ReadInput(const std::string& program, const std::string& path, const char* what,
               std::string* bytes) {
  if (!path.empty() && path != "-") {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    struct stat info = {};
    if (file != nullptr && fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) {
      bytes->reserve(static_cast<size_t>(info.st_size) + (1 << 16));  // read without regrowing
    }
    const bool ok = file != nullptr && ReadAll(file, bytes);
    const int err = errno;
    if (file != nullptr) std::fclose(file);
    if (!ok) {
      std::fprintf(stderr, "%s: cannot read %s: %s\n", program.c_str(), path.c_str(),
                   std::strerror(err));
    }
    return ok;
  }
  if (!ReadAll(stdin, bytes)) {
    std::fprintf(stderr, "%s: cannot read the %s from standard input\n", program.c_str(), what);
    return false;
  }
  return true;
}

// The fields a --header may not set: those the message gets from elsewhere.
bool IsComposedField(const std::string& name) {
  for (const char* field : {"to", "cc", "bcc", "from", "date", "subject", "x-mailer", "message-id",
                            "mime-version", "reply-to"}) {
    if (strcasecmp(name.c_str(), field) == 0) return true;
  }
  return strncasecmp(name.c_str(), "content-", 8) == 0;
}

// "Name: value" of --header as a field line (encoded words for a value that is not ASCII);
// false with *error when it is not one.
bool HeaderLine(const std::string& text, std::string* line, std::string* error) {
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  bool good_name = colon != std::string::npos && colon > 0;
  for (const char c : name) good_name = good_name && c > 32 && c < 127;
  if (!good_name) {
    *error = "--header needs \"NAME: VALUE\" with a name of printable characters";
    return false;
  }
  if (IsComposedField(name)) {
    *error = "--header cannot set " + name + " (the message gets it from its own option)";
    return false;
  }
  size_t value = colon + 1;
  while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
  *line = name + ": " + mime::EncodeHeaderText(text.substr(value)) + "\r\n";
  return true;
}

// For --raw -t: the message's To, Cc and Bcc values, and the message without its Bcc fields.
void TakeRecipients(std::string* message, std::string* to, std::string* cc, std::string* bcc,
                    std::string* from) {
  std::string_view header, body;
  mime::SplitEntity(*message, &header, &body);
  const auto value_of = [&](const char* name) {
    std::string_view v;
    return mime::FindHeaderField(header, name, &v) ? mime::UnfoldHeaderValue(v) : std::string();
  };
  *to = value_of("To");
  *cc = value_of("Cc");
  *from = value_of("From");
  // Every Bcc field, continuation lines included, leaves the header.
  std::string kept;
  size_t pos = 0;
  bool dropping = false;
  while (pos < header.size()) {
    size_t eol = header.find('\n', pos);
    eol = eol == std::string_view::npos ? header.size() : eol + 1;
    const std::string_view line = header.substr(pos, eol - pos);
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation) dropping = line.size() >= 4 && strncasecmp(line.data(), "bcc:", 4) == 0;
    if (dropping) {
      std::string_view v = line.substr(continuation ? 0 : 4);
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      if (continuation && !bcc->empty()) bcc->push_back(' ');
      if (!bcc->empty() && !continuation) *bcc += ", ";
      bcc->append(v.data(), v.size());
    } else {
      kept.append(line.data(), line.size());
    }
    pos = eol;
  }
  *message = kept + std::string(message->data() + header.size(), message->size() - header.size());
}

}  // namespace

// --user, its password and --auth for AUTH; nothing without --user. False (with the exit
// status in *status) when the password cannot be had or the control refused a value.
bool PutSmtpLogin(const Invocation& parsed, const ServerOptions& server, Session& session,
                  int* status) {
  const std::string user = parsed.Value("--user");
  if (user.empty()) return true;
  std::string password, error;
  if (!ObtainPassword(parsed.Value("--password-file"), user, server.host, &password, &error)) {
    session.Fail(error);
    *status = kExitUsage;
    return false;
  }
  *status = kExitFailed;
  const std::string mechanism = parsed.Value("--auth");
  return session.Put("UserName", Value::String(user)) &&
         session.Put("Password", Value::String(password)) &&
         (mechanism.empty() || session.Put("AuthMechanism", Value::String(mechanism)));
}

int RunSend(const Invocation& parsed) {
  const std::string& program = parsed.program;
  std::string error;
  if (!parsed.positional.empty()) return UsageError(program, "unexpected " + parsed.positional[0]);
  ServerOptions server;
  if (!TakeServerOptions(parsed, 25, 465, &server, &error)) return UsageError(program, error);
  // Every option that becomes a header field or a command line stays on one line.
  for (const char* name :
       {"--from", "--to", "--cc", "--bcc", "--subject", "--reply-to", "--header", "--domain"}) {
    for (const std::string& value : parsed.Values(name)) {
      if (value.find_first_of("\r\n") != std::string::npos) {
        return UsageError(program, std::string(name) + " must not contain a line break");
      }
    }
  }
  const bool raw = parsed.Has("--raw");
  const bool from_message = parsed.Has("-t");
  if (from_message && !raw) return UsageError(program, "-t needs --raw");
  if (raw && (parsed.Has("--subject") || parsed.Has("--body-file") || parsed.Has("--attach") ||
              parsed.Has("--header") || parsed.Has("--reply-to"))) {
    return UsageError(program,
                      "--raw sends the message as it stands: no --subject, "
                      "--body-file, --attach, --header or --reply-to");
  }
  if (from_message && (parsed.Has("--to") || parsed.Has("--cc") || parsed.Has("--bcc"))) {
    return UsageError(program, "-t takes the recipients from the message: no --to, --cc, --bcc");
  }
  if (!from_message) {
    for (const char* required : {"--from", "--to"}) {
      if (parsed.Value(required).empty()) {
        return UsageError(program, std::string(required) + " is required");
      }
    }
  }
  if (!raw && !parsed.Has("--subject")) return UsageError(program, "--subject is required");
  std::string header_lines;
  if (!parsed.Value("--reply-to").empty()) {
    header_lines = "Reply-To: " + mime::EncodeAddressList(parsed.Value("--reply-to")) + "\r\n";
  }
  for (const std::string& text : parsed.Values("--header")) {
    std::string line;
    if (!HeaderLine(text, &line, &error)) return UsageError(program, error);
    header_lines += line;
  }

  std::string body, source;
  std::string from = parsed.Value("--from"), to = parsed.Value("--to"), cc = parsed.Value("--cc"),
              bcc = parsed.Value("--bcc");
  // A body file goes to the control as a file, read as it is sent, unless the message is
  // composed here (fields of --header and --reply-to), which needs the whole text.
  const std::string body_file = parsed.Value("--body-file");
  BodyFile body_source;
  const bool streamed = !raw && header_lines.empty() && !body_file.empty() && body_file != "-" &&
                        body_source.Open(body_file);
  if (raw) {
    if (!ReadInput(program, parsed.Value("--raw"), "message", &source)) return kExitUsage;
    if (source.empty()) return UsageError(program, "the message of --raw is empty");
    if (from_message) {
      std::string message_from;
      TakeRecipients(&source, &to, &cc, &bcc, &message_from);
      if (from.empty()) from = message_from;
      if (to.empty() && cc.empty() && bcc.empty()) {
        return UsageError(program, "the message names no recipient (To, Cc or Bcc)");
      }
    }
  } else if (!streamed && !ReadInput(program, body_file, "body", &body)) {
    return kExitUsage;
  }
  std::string attachments;
  for (const std::string& path : parsed.Values("--attach")) {
    if (access(path.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "%s: cannot read %s: %s\n", program.c_str(), path.c_str(),
                   std::strerror(errno));
      return kExitUsage;
    }
    attachments += (attachments.empty() ? "" : "\r\n") + path;
  }
  std::string domain = parsed.Value("--domain");
  if (domain.empty()) domain = LocalDomain();
  if (!header_lines.empty()) {
    // Fields beyond the control's: the message is composed here and sent as it stands.
    std::vector<std::string> files;
    MimeMessageFields m;
    const std::string date = FormatMessageDate(), subject = parsed.Value("--subject");
    body = BodyForSmtp(body);
    m.fields = {to, cc, from, date, subject, kDefaultXMailer, body};
    m.domain = domain;
    m.extra_headers = header_lines;
    m.mime = true;  // a Message-ID and MIME-Version whatever the text
    m.time = static_cast<uint64_t>(std::time(nullptr));
    m.random = mime::RandomNumber();
    const std::vector<std::string> paths = parsed.Values("--attach");
    for (const std::string& path : paths) {
      std::string data;
      if (!ReadInput(program, path, "attachment", &data)) return kExitUsage;
      files.push_back(std::move(data));
    }
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string& path = paths[i];
      const size_t slash = path.rfind('/');
      m.attachments.push_back(
          {slash == std::string::npos ? path : path.substr(slash + 1), files[i]});
    }
    ComposeMimeMessage(m, &source);
    attachments.clear();
    std::string().swap(body);  // the message holds it now
  }

  Session session(program, "QVMAIL.QVSMTPCtrl.1", server, true);
  if (!session.ok()) {
    session.Fail("the SMTP control is not available");
    return kExitFailed;
  }
  if (!PutServer(session, server) || !session.Put("Sender", Value::String(from)) ||
      !session.Put("Recipient", Value::String(to)) || !session.Put("CC", Value::String(cc)) ||
      !session.Put("BC", Value::String(bcc)) ||
      !session.Put("MessageSubject", Value::String(parsed.Value("--subject"))) ||
      !session.Put("DomainName", Value::String(domain)) ||
      (!attachments.empty() && !session.Put("Attachments", Value::String(attachments))) ||
      (!source.empty() && !session.Put("MessageSource", Value::String(std::move(source))))) {
    return kExitFailed;
  }
  // The control keeps the one copy of the body that the session needs.
  if (HasBareLineFeed(body)) {
    body = BodyForSmtp(body);
  } else if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) {
    body.resize(body.size() - 2);  // as BodyForSmtp, without a second copy
  }
  // Taken over by the control: the one copy of the body in the process.
  CQVSMTPCtrl* smtp = session.smtp();
  if (smtp == nullptr) {
    session.Fail("the SMTP control is not available");
    return kExitFailed;
  }
  smtp->TakeMessageBody(std::move(body));
  if (streamed) smtp->set_body_source(&body_source);
  if (!session.Put("DataPieceSize", Value::Long(65536))) return kExitFailed;
  int login_status = kExitOk;
  if (!PutSmtpLogin(parsed, server, session, &login_status)) return login_status;
  std::string().swap(body);
  int32_t status = session.Call("SendMail");
  if (body_source.error() != 0) {
    session.Fail("cannot read " + body_file + ": " +
                 (body_source.error() == -1 ? std::string("it became shorter while it was sent")
                                            : std::strerror(body_source.error())) +
                 "; the message was not sent");
    return kExitUsage;
  }
  if (status != 0 || session.expired())
    return ReportSmtpFailure(session, "SendMail", status, server);
  for (const std::string* list : {&cc, &bcc}) {
    if (!list->empty()) to += (to.empty() ? "" : ", ") + *list;
  }
  std::printf("sent to %s\n", to.c_str());
  return kExitOk;
}

int RunExpand(const Invocation& parsed) {
  const std::string& program = parsed.program;
  std::string error;
  if (parsed.positional.size() != 1) return UsageError(program, "name one mailing list");
  ServerOptions server;
  if (!TakeServerOptions(parsed, 25, 465, &server, &error)) return UsageError(program, error);

  Session session(program, "QVMAIL.QVSMTPCtrl.1", server, true);
  if (!session.ok()) {
    session.Fail("the SMTP control is not available");
    return kExitFailed;
  }
  auto list_box = std::make_shared<ListBoxObject>("ListBox", nullptr);
  if (!PutServer(session, server) ||
      !session.Put("MailList", Value::String(parsed.positional[0])) ||
      !session.Put("ListBoxName", Value::Object(list_box))) {
    return kExitFailed;
  }
  int login_status = kExitOk;
  if (!PutSmtpLogin(parsed, server, session, &login_status)) return login_status;
  int32_t status = session.Call("ExpandMailList");
  session.Put("ListBoxName", Value::Object(nullptr));
  if (status != 0 || session.expired()) {
    return ReportSmtpFailure(session, "ExpandMailList", status, server);
  }
  for (const std::string& item : list_box->items()) std::printf("%s\n", item.c_str());
  return kExitOk;
}

// ---- script ------------------------------------------------------------------------------

int RunScript(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.positional;
  if (args.size() > 1) return UsageError(invocation.program, "one script file at most");
  if (invocation.Has("--max-time")) {
    const std::string text = invocation.Value("--max-time");
    uint64_t ms = 0;
    if (!ParseMaxTime(text, &ms)) {
      return UsageError(invocation.program, "--max-time takes a positive number of seconds");
    }
    ArmBackstop(invocation.program, text, ms, 0);
  }
  std::string path = args.empty() ? "-" : args[0];
  std::FILE* in = stdin;
  if (path != "-") {
    in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
      std::fprintf(stderr, "%s: cannot open %s: %s\n", invocation.program.c_str(), path.c_str(),
                   std::strerror(errno));
      return kExitUsage;
    }
  }
  int status;
  {
    ScriptHost host(stdout, stderr);
    // Someone typing a session keeps it after a typing error; a script file stops there.
    bool interactive = in == stdin && isatty(STDIN_FILENO);
    status = host.Run(in, path == "-" ? "<stdin>" : path, interactive);
  }
  if (in != stdin) std::fclose(in);
  return status;
}

}  // namespace host
}  // namespace qvmail
