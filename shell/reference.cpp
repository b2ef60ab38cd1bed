/*
 * Builds the whole reference page as one Markdown string and writes no file itself.
 * ReferenceMarkdown puts the type-library table first, then calls ControlSection for the POP and
 * the SMTP control, then StatusSection. ControlSection reads static rows, but takes the defaults
 * from a live control that it creates for the purpose. Free text passes through MarkdownCell
 * before it enters a table, while identifiers go into code spans through Code. Some sentences are
 * literal text beside generated tables, so a change of behaviour may need an edit here as well as
 * in the tables.
 */
#include "shell/reference.h"

#include <memory>
#include <vector>

#include "framework/value.h"
#include "pop/pop_ctrl.h"
#include "pop/pop_text.h"
#include "shell/about.h"
#include "shell/dispatch.h"
#include "smtp/smtp_ctrl.h"
#include "smtp/smtp_text.h"
#include "transport/tls.h"
#include "transport/wsa_errors.h"

namespace qvmail {
namespace {

// Adds the backticks without escaping, so it suits identifiers, GUIDs and file names. A text that
// holds a backtick or "|" would end the span or the cell early.
std::string Code(const std::string& text) { return "`" + text + "`"; }

// Zero in a row means that it has no help topic: ListBoxName's 1019 prints as "1019", FastReply's
// 0 as a dash.
std::string HelpContext(int32_t context) {
  return context != 0 ? std::to_string(context) : std::string("—");
}

// Rows such as WSAErrorWAV carry a null help string. It must be caught here, because MarkdownCell
// takes a std::string, and building one from a null pointer is undefined.
std::string HelpString(const char* text) {
  return text != nullptr ? MarkdownCell(text) : std::string("—");
}

// The tables keep GUIDs without braces. The first operand must be a std::string, since "+" cannot
// join two C strings.
std::string Braced(const char* guid) { return std::string("{") + guid + "}"; }

// A property's value as a script shows it: a text in quotes, a number, True/False, Nothing.
std::string ValueText(const Value& value) {
  // An empty Value gives a dash, which is also how ControlSection shows a default it could not
  // read; an empty string gives a pair of quotes, so the two stay distinct. Other types go through
  // ChangeType, and "?" marks a value that does not convert.
  switch (value.type()) {
    case VarType::kEmpty:
      return "—";
    case VarType::kObject:
      return "Nothing";
    case VarType::kString:
      return value.string_value().empty() ? std::string("\"\"")
                                          : "\"" + MarkdownCell(value.string_value()) + "\"";
    default: {
      Value text;
      return Failed(ChangeType(value, VarType::kString, &text)) ? std::string("?")
                                                                : text.string_value();
    }
  }
}

std::string TypeText(VarType type) {
  return Code(IdlTypeName(type)) + " (" + VarTypeName(type) + ")";
}

// One control: its class, its members (properties, then methods, each in table order) and its
// events. The defaults are read from a new control, as a host sees them before it sets anything.
template <class C>
std::string ControlSection(const ControlTables<C>& tables) {
  const ClassDesc& cls = *tables.class_desc;
  // May come back null; the section is still written then, with a dash for each default. The loop
  // below only reads properties, so no row disturbs the default of a later one.
  std::shared_ptr<AutomationControl> fresh = CreateControlByProgId(cls.prog_id);
  std::string out = "## " + std::string(cls.name) + "\n\n";
  out += MarkdownCell(cls.help_string) + ".\n\n";
  out += "| | |\n|---|---|\n";
  out += "| ProgID | " + Code(cls.prog_id) + " |\n";
  out += "| Class identifier | " + Code(Braced(cls.guid)) + " |\n";
  out += "| Dispatch interface | " + Code(cls.dispatch->name) + " " +
         Code(Braced(cls.dispatch->guid)) + " |\n";
  out += "| Event interface | " + Code(cls.events->name) + " " + Code(Braced(cls.events->guid)) +
         " |\n";
  out += "| Help context | " + HelpContext(cls.help_context) + " |\n";
  // The about description is optional: a null pointer just leaves the row out.
  if (tables.about != nullptr) {
    out += "| About box | " + MarkdownCell(tables.about->description) + ", version " +
           tables.about->version + " |\n";
  }

  out += "\n### Properties\n\n";
  out += "| DISPID | Name | Type | Default | Hidden | Help context | Help string |\n";
  out += "|---:|---|---|---|---|---:|---|\n";
  for (size_t i = 0; i < tables.dispatch_count; ++i) {
    const DispatchEntry<C>& e = tables.dispatch[i];
    // Whatever is not a kMethod counts as a property, including the kMemberProperty rows such as
    // ListBoxName. The method loop makes the opposite test, so each row lands in exactly one of
    // the two tables.
    if (e.kind == MemberKind::kMethod) continue;
    Value value;
    // The null test comes first so that Invoke is not called without a control. On failure the
    // value is reset, so nothing that a failed call left in it reaches the page.
    if (!fresh || Failed(fresh->Invoke(e.dispid, kInvokePropertyGet, {}, &value))) value = Value();
    out += "| " + std::to_string(e.dispid) + " | " + Code(e.name) + " | " + TypeText(e.type) +
           " | " + ValueText(value) + " | " + (e.hidden ? "yes" : "") + " | " +
           HelpContext(e.help_context) + " | " + HelpString(e.help_string) + " |\n";
  }

  // The sentence about arguments is literal text and the loop prints no parameters, so a method
  // with arguments would need a change here.
  out += "\n### Methods\n\nNone takes an argument.\n\n";
  out += "| DISPID | Name | Returns | Help context | Help string |\n";
  out += "|---:|---|---|---:|---|\n";
  for (size_t i = 0; i < tables.dispatch_count; ++i) {
    const DispatchEntry<C>& e = tables.dispatch[i];
    if (e.kind != MemberKind::kMethod) continue;
    out += "| " + std::to_string(e.dispid) + " | " + Code(std::string(e.name) + "()") + " | " +
           (e.type == VarType::kEmpty ? std::string("nothing") : TypeText(e.type)) + " | " +
           HelpContext(e.help_context) + " | " + HelpString(e.help_string) + " |\n";
  }

  out += "\n### Events\n\n";
  out += "| DISPID | Name | Parameters | Help context | Help string |\n";
  out += "|---:|---|---|---:|---|\n";
  for (size_t i = 0; i < tables.event_count; ++i) {
    const EventEntry& e = tables.events[i];
    std::string params = "none";
    // A parameter is written out only when the count is exactly 1: WSAError shows error_number and
    // its type, PacketSent with count 0 shows "none".
    if (e.param_count == 1) params = Code(e.params[0].name) + " " + TypeText(e.params[0].type);
    out += "| " + std::to_string(e.dispid) + " | " + Code(e.name) + " | " + params + " | " +
           HelpContext(e.help_context) + " | " + HelpString(e.help_string) + " |\n";
  }
  return out + "\n";
}

std::string StatusSection() {
  std::string out = "## Status codes\n\n";
  out +=
      "Every method of either control that returns a value returns a 16-bit signed status: 0 "
      "for success. `ConnectToPOPServer` and `ConnectToSMTPServer` instead return the low 16 "
      "bits of the socket handle, 0 when the control holds no socket. The meanings are the "
      "texts of `PopStatusText`, `SmtpStatusText` and `WsaErrorText` (`<qvmail/status.h>`), which "
      "`qvmail` prints as well.\n\n";
  out += "### QVPOP\n\n";
  out +=
      "A command whose reply does not begin with \"+OK\" (or that gets no reply within its "
      "receive time-out) returns its own failure status. The default receive time-out applies "
      "while `RecvTimeout` is -1.\n\n";
  out += "| Method | Status on failure | Meaning | Default receive time-out (ms) |\n";
  out += "|---|---:|---|---:|\n";
  for (const PopCommand& command : kPopCommands) {
    // A failure status of 0 marks a command that cannot fail; its meaning cell stays blank.
    const bool fails = command.failure_status != 0;
    out += "| " + Code(std::string(command.name) + "()") + " | " +
           (fails ? std::to_string(command.failure_status) : std::string("none: always 0")) +
           " | " + (fails ? MarkdownCell(PopStatusText(command.failure_status)) : "") + " | " +
           std::to_string(command.default_receive_timeout_ms) + " |\n";
  }
  out += "\n### QVSMTP\n\n";
  out +=
      "0 when the server's reply code is the one the step expects; otherwise that reply code "
      "itself; -1 when no reply code could be read (no reply within the receive time-out, an "
      "incomplete reply, a last line that does not begin with a number). `RSET` always returns "
      "0. `SendMail` and `ExpandMailList` return -1 when the connection failed, else the status "
      "of the first step that failed, else that of `QUIT`.\n\n";
  out += "| Status | Meaning |\n|---|---|\n";
  // Each range takes its meaning from one sample code: the text for 400–499 is what SmtpStatusText
  // gives for 451.
  const struct {
    const char* status;
    int32_t example;
  } kSmtpKinds[] = {{"0", 0}, {"-1", -1}, {"400–499, e.g. 451", 451}, {"500–599, e.g. 550", 550}};
  for (const auto& kind : kSmtpKinds) {
    out += std::string("| ") + kind.status + " | " + MarkdownCell(SmtpStatusText(kind.example)) +
           " |\n";
  }
  out += "\n### WSAError\n\n";
  out +=
      "The `WSAError` event of both controls carries a socket error in the Windows Sockets "
      "numbering less 10000, as a 16-bit signed integer, on every platform:\n\n";
  out += "| Event value | Windows Sockets code | Meaning |\n|---:|---:|---|\n";
  // The text for 0 serves as the mark of a code without a text of its own. The loop tries 10000 to
  // 11999 and skips each code that yields this same text, so newly named codes in that range
  // appear by themselves.
  const std::string unnamed = WsaErrorText(0);
  for (int32_t code = 10000; code < 12000; ++code) {
    const std::string text = WsaErrorText(code);
    if (text == unnamed) continue;
    out += "| " + std::to_string(WsaEventCode(code)) + " | " + std::to_string(code) + " | " +
           MarkdownCell(text) + " |\n";
  }
  // The numbers are printed from the constants, but the reasons in parentheses are literal and
  // must be kept in step with them by hand.
  out += "\nA secured connection that cannot be made fires `WSAError` with " +
         std::to_string(kTlsUpgradeRefused) +
         " (the server does not offer or refuses the "
         "upgrade), " +
         std::to_string(static_cast<int>(TlsResult::kHandshakeFailed)) +
         " (the handshake failed), " + std::to_string(static_cast<int>(TlsResult::kUntrusted)) +
         " (the certificate leads to no trusted root), " +
         std::to_string(static_cast<int>(TlsResult::kNameMismatch)) +
         " (it does not name the host) or " +
         std::to_string(static_cast<int>(TlsResult::kNotValidNow)) +
         " (it is expired or not yet valid); `SecurityStatus` then says why in words.\n";
  return out;
}

}  // namespace

// Works in one pass over bytes, so the "<br>" it adds is not escaped, and the bytes of multi-byte
// UTF-8 characters pass unchanged. "a|b", CR LF, "c" becomes "a\|b<br>c". Apply it once only: a
// second pass would escape the first one's backslashes and "<br>".
std::string MarkdownCell(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // Skips the LF of a CR LF pair, which would otherwise give two breaks.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (c == '|' || c == '*' || c == '_' || c == '<' || c == '>' || c == '[' || c == ']' ||
               c == '\\' || c == '`') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// Each call creates its own controls through ControlSection. Line ends are plain LF, and
// refgen_main opens its file in binary mode, so they reach the page unchanged.
std::string ReferenceMarkdown() {
  std::string out =
      "# QVMAIL reference\n\n"
      "<!-- Written by qvmail_refgen from the dispatch, event and type-library tables; do not "
      "edit. After a change of the tables: cmake --build BUILD --target qvmail_reference_update "
      "-->\n\n";
  out +=
      "Every member, event and status code of the two controls, with the help strings that the "
      "type library carries. The help file that the type library and the property pages name (" +
      Code(kQVMAILLib.help_file) +
      ") is not provided: this page takes its place, and each help context below is the topic "
      "number that a host asks that file for.\n\n";
  out += "| Type library | |\n|---|---|\n";
  out += "| Name | " + Code(kQVMAILLib.name) + " |\n";
  out += "| Identifier | " + Code(Braced(kQVMAILLib.guid)) + " |\n";
  out += "| Version | " + std::to_string(kQVMAILLib.major_version) + "." +
         std::to_string(kQVMAILLib.minor_version) + " |\n";
  out += "| Help string | " + MarkdownCell(kQVMAILLib.help_string) + " |\n\n";
  out +=
      "Types are given as the type library declares them, with the name a script host shows "
      "in parentheses. Properties marked hidden are left out of property browsers; they are "
      "read and written like the others.\n\n";
  out += ControlSection(kQVPOPTables);
  out += ControlSection(kQVSMTPTables);
  out += StatusSection();
  return out;
}

}  // namespace qvmail
