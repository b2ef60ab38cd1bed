#include "host/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "framework/control_base.h"
#include "host/fetch.h"
#include "host/host_objects.h"
#include "host/password.h"
#include "host/script_lexer.h"
#include "host/tracing_socket.h"
#include "pop/pop_ctrl.h"
#include "shell/dispatch.h"
#include "transport/connection.h"
#include "transport/sound.h"

namespace qvmail {
namespace host {

bool ParseArgs(const std::vector<std::string>& args, const std::set<std::string>& with_value,
               const std::set<std::string>& flags, ParsedArgs* parsed, std::string* error) {
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      parsed->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool inline_value = false;
    size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    if (with_value.count(name)) {
      if (!inline_value) {
        if (i + 1 >= args.size()) {
          *error = name + " needs a value";
          return false;
        }
        value = args[++i];
      }
      parsed->values[name] = value;
    } else if (flags.count(name) && !inline_value) {
      parsed->flags.insert(name);
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  return true;
}

bool ParsePort(const std::string& text, int* port) {
  int32_t value = 0;
  if (!ParseInt32(text, &value) || value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

namespace {

// What a POP3 status code means.
const char* PopStatusMeaning(int status) {
  switch (status) {
    case 221:
      return "STAT refused";
    case 222:
      return "LIST refused";
    case 223:
      return "USER refused";
    case 224:
      return "PASS refused";
    case 225:
      return "QUIT refused";
    case 226:
      return "DELE refused";
    case 227:
      return "RETR refused";
    case 228:
      return "RSET refused";
    case 231:
      return "UIDL refused";
    case 232:
      return "TOP refused";
    default:
      return "unexpected status";
  }
}

// One line the server sent, with the command line it answered.
struct ReplyLine {
  std::string command;
  std::string text;
};

// One control created by ProgID, driven by name, with its events collected.
class Session {
 public:
  Session(const std::string& program, const char* prog_id, bool verbose)
      : program_(program),
        verbose_(verbose),
        sockets_(PlatformSocketLayer(), verbose ? stderr : nullptr) {
    control_ = CreateControlByProgId(prog_id, sockets_, &player_);
    if (control_) control_->control().AdviseEvents(std::make_shared<Collector>(*this));
  }

  bool ok() const { return control_ != nullptr; }
  Object& object() { return *control_; }
  // The POP3 control itself, for its library operations; null for another control.
  CQVPOPCtrl* pop() {
    auto* table = dynamic_cast<TableControl<CQVPOPCtrl>*>(control_.get());
    return table == nullptr ? nullptr : &table->typed_control();
  }

  // Puts a property by name; false (with a message) when the control refused it.
  bool Put(const char* name, const Value& value) {
    HResult hr = InvokeByName(*control_, name, kInvokePropertyPut, {value}, nullptr);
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
    return Failed(ChangeType(v, VarType::kString, &s)) ? std::string() : s.string_value();
  }

  // Calls a method by name and returns its result as a number (0 for none).
  int32_t Call(const char* name) {
    step_packets_.clear();
    step_wsa_errors_.clear();
    step_longest_line_ = 0;
    Value result, number;
    HResult hr = InvokeByName(*control_, name, kInvokeMethod, {}, &result);
    if (Failed(hr)) {
      Fail(std::string("calling ") + name + " was refused: " + DescribeHResult(hr));
      return -1;
    }
    if (result.is_empty() || Failed(ChangeType(result, VarType::kLong, &number))) return 0;
    return number.long_value();
  }

  // What the last Call received, all chunks joined.
  std::string StepReply() const {
    std::string all;
    for (const auto& p : step_packets_) all += p;
    return all;
  }
  const std::vector<int16_t>& step_wsa_errors() const { return step_wsa_errors_; }
  // The longest line the last Call received (its line end not counted, a line in progress
  // included): one of kReplyCap characters or more is more than any reply the control keeps.
  size_t step_longest_line() const { return step_longest_line_; }
  const std::vector<ReplyLine>& reply_lines() const { return reply_lines_; }

  // "WSAError 61 (connection refused)" for the first socket error of the last Call.
  std::string DescribeStepSocketError() const {
    if (step_wsa_errors_.empty()) return std::string();
    int16_t code = step_wsa_errors_.front();
    return "WSAError " + std::to_string(code) + " (" + DescribeWsaEventCode(code) + ")";
  }

  void Fail(const std::string& message) const {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), message.c_str());
  }

 private:
  class Collector : public EventSink {
   public:
    explicit Collector(Session& session) : session_(session) {}
    void OnEvent(int32_t dispid, const std::vector<Value>& args) override {
      const EventEntry* event = session_.control_->FindEvent(dispid);
      if (event == nullptr) return;
      if (std::strcmp(event->name, "WSAError") == 0 && args.size() == 1) {
        Value code;
        if (Failed(ChangeType(args[0], VarType::kShort, &code))) return;
        session_.step_wsa_errors_.push_back(code.short_value());
        if (session_.verbose_) {
          std::fprintf(stderr, "* WSAError %d (%s)\n", code.short_value(),
                       DescribeWsaEventCode(code.short_value()).c_str());
        }
      } else if (std::strcmp(event->name, "PacketReceived") == 0 && args.size() == 1) {
        Value text;
        if (Failed(ChangeType(args[0], VarType::kString, &text))) return;
        session_.Received(text.string_value());
      }
    }

   private:
    Session& session_;
  };

  void Received(const std::string& text) {
    step_packets_.push_back(text);
    if (verbose_) TraceLines(stderr, "S: ", text);
    for (char c : text) {
      if (c != '\n') {
        partial_line_.push_back(c);
        continue;
      }
      if (!partial_line_.empty() && partial_line_.back() == '\r') partial_line_.pop_back();
      step_longest_line_ = std::max(step_longest_line_, partial_line_.size());
      reply_lines_.push_back({sockets_.last_line(), partial_line_});
      partial_line_.clear();
    }
    step_longest_line_ = std::max(step_longest_line_, partial_line_.size());
  }

  std::string program_;
  bool verbose_;
  TracingSocketLayer sockets_;
  SilentSoundPlayer player_;
  std::vector<std::string> step_packets_;
  std::vector<int16_t> step_wsa_errors_;
  size_t step_longest_line_ = 0;
  std::vector<ReplyLine> reply_lines_;
  std::string partial_line_;
  std::shared_ptr<AutomationControl> control_;  // last: it goes first
};

// The first line of a reply, without its line end; "(no reply)" for an empty one.
std::string FirstLine(const std::string& reply) {
  if (reply.empty()) return "(no reply)";
  std::string line = reply.substr(0, reply.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string CrLfToLf(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

bool ReadAll(std::istream& in, std::string* bytes) {
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int UsageError(const std::string& program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n(see qvmail --help)\n", program.c_str(), message.c_str());
  return kExitUsage;
}

// The options every subcommand shares: --host, --port, -v, --timeout, --quiet-rule.
struct ServerOptions {
  std::string host;
  int port = 0;
  bool verbose = false;
  int32_t timeout_ms = -1;
  bool quiet_rule = false;  // end replies after 500 ms of quiet, not when they are complete
};

bool TakeServerOptions(const ParsedArgs& parsed, int default_port, ServerOptions* options,
                       std::string* error) {
  auto host = parsed.values.find("--host");
  if (host == parsed.values.end() || host->second.empty()) {
    *error = "--host HOST is required";
    return false;
  }
  options->host = host->second;
  options->port = default_port;
  auto port = parsed.values.find("--port");
  if (port != parsed.values.end() && !ParsePort(port->second, &options->port)) {
    *error = "--port takes a number from 1 to 65535, not " + port->second;
    return false;
  }
  auto timeout = parsed.values.find("--timeout");
  if (timeout != parsed.values.end() &&
      (!ParseInt32(timeout->second, &options->timeout_ms) || options->timeout_ms < 1)) {
    *error = "--timeout takes a positive number of milliseconds, not " + timeout->second;
    return false;
  }
  options->verbose = parsed.flags.count("-v") > 0;
  options->quiet_rule = parsed.flags.count("--quiet-rule") > 0;
  return true;
}

// Sets the server properties; MailPort holds the port as its 16-bit two's complement.
bool PutServer(Session& session, const ServerOptions& options) {
  return session.Put("HostName", Value::String(options.host)) &&
         session.Put("MailPort", Value::Short(static_cast<int16_t>(options.port))) &&
         session.Put("FastReply", Value::Bool(!options.quiet_rule)) &&
         (options.timeout_ms < 0 || session.Put("RecvTimeout", Value::Long(options.timeout_ms)));
}

std::string Option(const ParsedArgs& parsed, const char* name) {
  auto it = parsed.values.find(name);
  return it == parsed.values.end() ? std::string() : it->second;
}

// A retrieved message saved as it arrives: into a new file of mode 0600 that takes the name
// only once the message came whole, or onto standard output for "-".
class SavedMessage : public ByteSink {
 public:
  ~SavedMessage() override { Discard(); }
  bool Open(const std::string& path, std::string* error) {
    path_ = path;
    if (path == "-") {
      fd_ = STDOUT_FILENO;
      return true;
    }
    temp_ = path + ".part";
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      *error = "cannot write " + temp_ + ": " + std::strerror(errno);
      temp_.clear();
      return false;
    }
    return true;
  }
  bool Write(const char* data, size_t size) override {
    while (size > 0 && fd_ >= 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_errno_ = errno;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }
  bool Close(std::string* error) {
    if (temp_.empty()) return true;  // standard output
    const bool ok = failed_errno_ == 0 && ::fsync(fd_) == 0 && ::close(fd_) == 0;
    fd_ = -1;
    if (!ok || ::rename(temp_.c_str(), path_.c_str()) != 0) {
      *error = "cannot write " + path_ + ": " +
               std::strerror(failed_errno_ != 0 ? failed_errno_ : errno);
      ::unlink(temp_.c_str());
      temp_.clear();
      return false;
    }
    temp_.clear();
    return true;
  }
  void Discard() {
    if (temp_.empty()) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  std::string path_, temp_;
  int fd_ = -1;
  int failed_errno_ = 0;
};

}  // namespace

// ---- pop ---------------------------------------------------------------------------------

int RunPop(const std::vector<std::string>& args) {
  const std::string program = "qvmail pop";
  if (!args.empty() && args[0] == "fetch") {
    return RunPopFetch(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  ParsedArgs parsed;
  std::string error;
  if (!ParseArgs(
          args,
          {"--host", "--port", "--user", "--password-file", "--save", "--capture", "--timeout"},
          {"-v", "--quiet-rule"}, &parsed, &error)) {
    return UsageError(program, error);
  }
  if (parsed.positional.empty())
    return UsageError(program, "which command: stat, list, uidl, retr, top, dele or fetch?");
  const std::string command = parsed.positional[0];
  const size_t numbers = parsed.positional.size() - 1;
  std::string number = numbers > 0 ? parsed.positional[1] : std::string();
  if (command == "stat") {
    if (numbers != 0) return UsageError(program, "stat takes no message number");
  } else if (command == "list" || command == "uidl") {
    if (numbers > 1) return UsageError(program, command + " takes at most one message number");
  } else if (command == "retr" || command == "dele") {
    if (numbers != 1) return UsageError(program, command + " takes one message number");
  } else if (command == "top") {
    if (numbers != 2) return UsageError(program, "top takes a message number and a line count");
  } else {
    return UsageError(program,
                      "unknown command " + command + " (stat, list, uidl, retr, top, dele, fetch)");
  }
  int16_t top_lines = 0;
  if (command == "top") {
    int32_t lines = 0;
    if (!ParseInt32(parsed.positional[2], &lines) || lines < 0 || lines > 32767) {
      return UsageError(program, "top takes a line count from 0 to 32767, not " +
                                     parsed.positional[2]);
    }
    top_lines = static_cast<int16_t>(lines);
  }
  if ((parsed.values.count("--save") || parsed.values.count("--capture")) && command != "retr" &&
      command != "top") {
    return UsageError(program, "--save and --capture go with retr and top");
  }
  ServerOptions server;
  if (!TakeServerOptions(parsed, 110, &server, &error)) return UsageError(program, error);
  const std::string user = Option(parsed, "--user");
  if (user.empty()) return UsageError(program, "--user USER is required");

  std::string password;
  if (!ObtainPassword(Option(parsed, "--password-file"), user, server.host, &password, &error)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
    return kExitUsage;
  }

  Session session(program, "QVMAIL.QVPOPCtrl.1", server.verbose);
  if (!session.ok()) {
    session.Fail("the POP3 control is not available");
    return kExitFailed;
  }
  if (!PutServer(session, server) || !session.Put("UserName", Value::String(user)) ||
      !session.Put("Password", Value::String(password)) ||
      !session.Put("MessageNumber", Value::String(number)) ||
      (command == "top" && !session.Put("TopLines", Value::Short(top_lines)))) {
    return kExitFailed;
  }
  const std::string capture = Option(parsed, "--capture");
  if (!capture.empty() && !session.Put("LocalFileName", Value::String(capture))) {
    return kExitFailed;
  }

  // A refused connection leaves the control an unconnected socket, so the events decide.
  int32_t socket = session.Call("ConnectToPOPServer");
  if (socket == 0 || !session.step_wsa_errors().empty()) {
    std::string why = session.DescribeStepSocketError();
    session.Fail("cannot connect to " + server.host + " port " + std::to_string(server.port) +
                 ": " + (why.empty() ? "no socket" : why));
    return kExitFailed;
  }

  // Runs one command; on failure reports it, ends the session and returns false.
  auto step = [&](const char* method) {
    int32_t status = session.Call(method);
    if (status == 0) return true;
    std::string reply = session.StepReply();
    std::string message = std::string(method) + " failed with status " + std::to_string(status) +
                          " (" + PopStatusMeaning(status) + "); ";
    if (!session.step_wsa_errors().empty()) message += session.DescribeStepSocketError() + "; ";
    message +=
        reply.empty() ? "no reply from the server" : "the server replied: " + FirstLine(reply);
    session.Fail(message);
    if (std::strcmp(method, "QUIT") != 0) session.Call("QUIT");
    return false;
  };

  if (!step("USER") || !step("PASS")) return kExitFailed;

  if (command == "stat") {
    if (!step("STAT")) return kExitFailed;
    Value count, as_long;
    count = session.Get("TotalMessages");
    if (Failed(ChangeType(count, VarType::kLong, &as_long))) return kExitFailed;
    std::printf("%d message%s\n", as_long.long_value(), as_long.long_value() == 1 ? "" : "s");
  } else if (command == "list") {
    if (!step("LIST")) return kExitFailed;
    std::string reply = CrLfToLf(session.StepReply());
    std::istringstream lines(reply);
    std::string line;
    std::getline(lines, line);  // the status line
    if (line.compare(0, 4, "+OK ") == 0 && lines.peek() == EOF) {
      std::printf("%s\n", line.substr(4).c_str());  // one message: "+OK N SIZE"
    } else {
      while (std::getline(lines, line) && line != ".") std::printf("%s\n", line.c_str());
    }
  } else if (command == "uidl") {
    if (!step("UIDL")) return kExitFailed;
    const std::string ids = CrLfToLf(session.GetString("UniqueID"));
    std::printf("%s\n", ids.c_str());
  } else if (command == "retr" || command == "top") {
    const char* method = command == "retr" ? "RETR" : "TOP";
    // The message streams to the file as it arrives: its own bytes, whatever its size.
    const std::string save = Option(parsed, "--save");
    std::unique_ptr<SavedMessage> saved;
    if (!save.empty()) {
      saved = std::make_unique<SavedMessage>();
      if (!saved->Open(save, &error)) {
        session.Fail(error);
        session.Call("QUIT");
        return kExitUsage;
      }
      session.pop()->set_message_sink(saved.get());
    }
    const int32_t status = session.Call(method);
    if (saved) session.pop()->set_message_sink(nullptr);
    if (status != 0) {
      if (saved) saved->Discard();
      const std::string reply = session.GetString("LastReply");
      std::string why = IsPositiveReply(reply)
                            ? "the message did not come whole (no terminating line)"
                            : "the server replied: " + FirstLine(reply);
      if (!session.step_wsa_errors().empty()) why += "; " + session.DescribeStepSocketError();
      session.Fail(std::string(method) + " failed with status " + std::to_string(status) + " (" +
                   PopStatusMeaning(status) + "); " + why +
                   (saved && save != "-" ? "; nothing saved" : ""));
      session.Call("QUIT");
      return kExitFailed;
    }
    if (saved && !saved->Close(&error)) {
      session.Fail(error);
      session.Call("QUIT");
      return kExitFailed;
    }
    Value truncated;
    const bool cut = !saved && !Failed(ChangeType(session.Get("Truncated"), VarType::kBool,
                                                   &truncated)) &&
                     truncated.bool_value();
    if (save != "-") {
      std::string body = session.GetString("MessageBody");
      if (body.compare(0, 2, "\r\n") == 0) body.erase(0, 2);
      std::printf("From: %s\nDate: %s\nSubject: %s\n\n", session.GetString("Sender").c_str(),
                  session.GetString("MessageDate").c_str(),
                  session.GetString("MessageSubject").c_str());
      std::string shown = CrLfToLf(body);
      std::fwrite(shown.data(), 1, shown.size(), stdout);
      std::fflush(stdout);
    }
    if (!capture.empty() && access(capture.c_str(), F_OK) != 0) {
      session.Fail("warning: the capture file " + capture + " could not be written");
    }
    if (cut) {
      session.Fail("the message is larger than the size limit of " +
                   session.GetString("MessageSizeLimit") +
                   " bytes: its body was left out (--save FILE stores it whole)");
      session.Call("QUIT");
      return kExitFailed;
    }
  } else if (command == "dele") {
    if (!step("DELE")) return kExitFailed;
  }
  if (!step("QUIT")) return kExitFailed;
  if (command == "dele") std::printf("message %s deleted\n", number.c_str());
  return kExitOk;
}

// ---- send and expand -----------------------------------------------------------------------

namespace {

// Explains an SMTP status: -1 is a missing reply (or connection), else the server's line.
void ReportSmtpFailure(Session& session, const char* method, int32_t status,
                       const ServerOptions& server) {
  const std::vector<int16_t>& wsa_errors = session.step_wsa_errors();
  if (status == -1) {
    if (session.reply_lines().empty()) {
      std::string why = wsa_errors.empty()
                            ? "no reply"
                            : "WSAError " + std::to_string(wsa_errors.front()) + " (" +
                                  DescribeWsaEventCode(wsa_errors.front()) + ")";
      session.Fail("cannot connect to " + server.host + " port " + std::to_string(server.port) +
                   ": " + why);
    } else if (session.step_longest_line() >= kReplyCap) {
      static_assert(kReplyCap == 1000000, "the message names the cap");
      session.Fail(std::string(method) + " failed: the reply exceeded 1,000,000 characters");
    } else {
      session.Fail(std::string(method) + " failed: no complete reply from the server in time");
    }
    return;
  }
  const std::string code = std::to_string(status);
  const auto& lines = session.reply_lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string& text = it->text;
    if (text.compare(0, code.size(), code) == 0 &&
        (text.size() == code.size() || text[code.size()] == ' ' || text[code.size()] == '-')) {
      std::string what = it->command == "." ? std::string("the message") : it->command;
      session.Fail(std::string(method) + " failed: the server refused " + what + " with " + code +
                   ": " + text);
      return;
    }
  }
  session.Fail(std::string(method) + " failed with reply code " + code);
}

// The body as SMTP wants it: CR LF line ends, without the final line end (the control adds
// one).
std::string BodyForSmtp(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.resize(out.size() - 2);
  return out;
}

std::string LocalDomain() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace

int RunSend(const std::vector<std::string>& args) {
  const std::string program = "qvmail send";
  ParsedArgs parsed;
  std::string error;
  if (!ParseArgs(args,
                 {"--host", "--port", "--from", "--to", "--cc", "--bcc", "--subject", "--body-file",
                  "--domain", "--timeout"},
                 {"-v", "--quiet-rule"}, &parsed, &error)) {
    return UsageError(program, error);
  }
  if (!parsed.positional.empty()) return UsageError(program, "unexpected " + parsed.positional[0]);
  ServerOptions server;
  if (!TakeServerOptions(parsed, 25, &server, &error)) return UsageError(program, error);
  for (const char* required : {"--from", "--to"}) {
    if (Option(parsed, required).empty()) {
      return UsageError(program, std::string(required) + " is required");
    }
  }
  if (!parsed.values.count("--subject")) return UsageError(program, "--subject is required");

  std::string body;
  const std::string body_file = Option(parsed, "--body-file");
  if (!body_file.empty() && body_file != "-") {
    std::ifstream file(body_file, std::ios::binary);
    if (!file || !ReadAll(file, &body)) {
      std::fprintf(stderr, "%s: cannot read %s: %s\n", program.c_str(), body_file.c_str(),
                   std::strerror(errno));
      return kExitUsage;
    }
  } else if (!ReadAll(std::cin, &body)) {
    std::fprintf(stderr, "%s: cannot read the body from standard input\n", program.c_str());
    return kExitUsage;
  }
  std::string domain = Option(parsed, "--domain");
  if (domain.empty()) domain = LocalDomain();

  Session session(program, "QVMAIL.QVSMTPCtrl.1", server.verbose);
  if (!session.ok()) {
    session.Fail("the SMTP control is not available");
    return kExitFailed;
  }
  if (!PutServer(session, server) ||
      !session.Put("Sender", Value::String(Option(parsed, "--from"))) ||
      !session.Put("Recipient", Value::String(Option(parsed, "--to"))) ||
      !session.Put("CC", Value::String(Option(parsed, "--cc"))) ||
      !session.Put("BC", Value::String(Option(parsed, "--bcc"))) ||
      !session.Put("MessageSubject", Value::String(Option(parsed, "--subject"))) ||
      !session.Put("MessageBody", Value::String(BodyForSmtp(body))) ||
      !session.Put("DomainName", Value::String(domain))) {
    return kExitFailed;
  }
  int32_t status = session.Call("SendMail");
  if (status != 0) {
    ReportSmtpFailure(session, "SendMail", status, server);
    return kExitFailed;
  }
  std::string to = Option(parsed, "--to");
  for (const char* list : {"--cc", "--bcc"}) {
    if (!Option(parsed, list).empty()) to += ", " + Option(parsed, list);
  }
  std::printf("sent to %s\n", to.c_str());
  return kExitOk;
}

int RunExpand(const std::vector<std::string>& args) {
  const std::string program = "qvmail expand";
  ParsedArgs parsed;
  std::string error;
  if (!ParseArgs(args, {"--host", "--port", "--timeout"}, {"-v", "--quiet-rule"}, &parsed,
                 &error)) {
    return UsageError(program, error);
  }
  if (parsed.positional.size() != 1) return UsageError(program, "name one mailing list");
  ServerOptions server;
  if (!TakeServerOptions(parsed, 25, &server, &error)) return UsageError(program, error);

  Session session(program, "QVMAIL.QVSMTPCtrl.1", server.verbose);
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
  int32_t status = session.Call("ExpandMailList");
  session.Put("ListBoxName", Value::Object(nullptr));
  if (status != 0) {
    ReportSmtpFailure(session, "ExpandMailList", status, server);
    return kExitFailed;
  }
  for (const std::string& item : list_box->items()) std::printf("%s\n", item.c_str());
  return kExitOk;
}

}  // namespace host
}  // namespace qvmail
