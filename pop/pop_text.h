// The rules of the POP3 control that need no connection: reply judgement, the command table,
// the message count, message parsing and dot-stuffing removal. Pure functions of bytes.
#ifndef QVMAIL_POP_POP_TEXT_H_
#define QVMAIL_POP_POP_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvmail {

// True when the first three characters are exactly "+OK" (case-sensitive).
bool IsPositiveReply(const std::string& reply);

// The internal command codes.
enum PopCommandCode : int32_t {
  kPopPASS = 17,
  kPopUSER = 18,
  kPopQUIT = 19,
  kPopSTAT = 20,
  kPopRSET = 21,
  kPopNOOP = 22,
  kPopDELE = 23,
  kPopLIST = 24,
  kPopRETR = 25,
  kPopCAPA = 26,  // beyond the classic commands
  kPopAUTH = 27,
  kPopUIDL = 28,
  kPopTOP = 29,
};

// One POP3 command: its method and command name, the status its method returns for a reply
// that is not "+OK" (0: it never fails), and the receive time-out used when RecvTimeout is -1
// (for RETR: per receive pass).
struct PopCommand {
  PopCommandCode code;
  const char* name;
  int16_t failure_status;
  int32_t default_receive_timeout_ms;
};
// Every command, in the order of their codes.
extern const PopCommand kPopCommands[13];

// The status for a reply that is not "+OK": 221-228 (229 CAPA, 230 AUTH, 231 UIDL, 232 TOP),
// and 0 for NOOP and unknown codes.
int16_t POPErrorCode(int32_t code);
// What a status of the POP3 control's methods means, in a few words ("PASS refused" for 224);
// "unknown status" for a number that no method returns.
std::string PopStatusText(int32_t status);
// The receive time-out used when RecvTimeout is -1.
int32_t PopDefaultReceiveTimeout(int32_t code);

// TotalMessages from the text after "+OK " of a STAT reply: the number before the first space
// (leading white space, a sign, decimal digits), low 16 bits; 0 when there is no space.
int16_t ParseMessageCount(const std::string& text);

// The capability lines of a positive multi-line CAPA reply: without its status line and its
// terminating ".", dot-stuffing undone, joined by CR LF (bare LF line ends accepted).
std::string ParseCapabilities(std::string_view reply);

// True for a SASL continuation ("+ " and a challenge, or a bare "+"), not "+OK".
bool IsContinuationReply(const std::string& reply);

// One entry of a UIDL listing, or the text after "+OK " of "UIDL n": the message number, a
// space (or more) and the unique id, which runs to the line end (trailing blanks dropped).
// False for anything else: no number, no id, an id with a control character.
bool ParseUidlEntry(std::string_view line, int32_t* number, std::string* unique_id);

// The lines of a multi-line reply, as received after its status line: each line without its
// line end, the dot-stuffing removed, up to the terminating line "." (or the end of the text).
std::vector<std::string> SplitListing(std::string_view text);

// Undoes the server's dot-stuffing: every "\r\n.." loses its first dot. One pass.
std::string RemoveDotStuffing(std::string_view text);

struct ParsedMessage {
  std::string message;
  std::string header;
  std::string body;
  std::string sender;
  std::string date;
  std::string subject;
};

// Splits a retrieved message. `text` starts with the CR LF that ends the status line.
// Message: up to the first "\r\n.\r\n"; MessageHeader: up to the first "\r\n\r\n"; MessageBody:
// between them, dot-stuffing removed. A match at position 0 counts as none. When `truncated`
// (part of the message was left out), Message and MessageBody stay empty. Sender, MessageDate and
// MessageSubject come from the header block only (up to the first empty line, or the whole
// message without one), from a field "From", "Date" or "Subject" whose name starts a line,
// compared without regard to case; the value starts after the colon with blanks and tabs
// skipped and runs to the line end, folded continuation lines joined. One pass over the
// message; the results are the only copies made.
ParsedMessage ParseMessage(std::string_view text, bool truncated);
// The same, into the strings of *out, whose storage is reused: retrieving message after message
// allocates nothing once they are large enough.
void ParseMessage(std::string_view text, bool truncated, ParsedMessage* out);

}  // namespace qvmail

#endif  // QVMAIL_POP_POP_TEXT_H_
