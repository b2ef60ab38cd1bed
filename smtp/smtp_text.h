// The rules of the SMTP control that need no connection: reply codes, address cleaning and
// list splitting, message composition, the date text, dot-stuffing and the EXPN scan. Pure
// functions of bytes (FormatMessageDate reads the clock and the time zone only).
#ifndef QVMAIL_SMTP_SMTP_TEXT_H_
#define QVMAIL_SMTP_SMTP_TEXT_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvmail {

// The reply code of the reply's last line: -1 when the reply does not end with a line feed,
// when its last line does not start with a number, or when that number is 0.
int32_t ParseReplyCode(const std::string& reply);

// What a status of the SMTP control's methods means: "success" for 0, a missing reply (or
// connection) for -1, else the class of the server's reply code ("temporary failure (reply code
// 451)", "refused (reply code 550)").
std::string SmtpStatusText(int32_t status);
// The extension lines of a positive EHLO reply: every line after the first, without its code
// and the '-' or blank after it, joined by CR LF (bare LF line ends accepted).
std::string ParseEhloCapabilities(const std::string& reply);
// True when a line of `capabilities` is `keyword` or starts with it and a blank (letter case
// ignored).
bool HasEhloKeyword(const std::string& capabilities, const char* keyword);

// The bare mailbox of an address text: "Name <a@b>" -> "a@b", "a@b (comment)" -> "a@b",
// "  a@b  " -> "a@b"; see the rules for texts ending in ">" without "<" and ")" without a blank.
std::string CleanAddress(const std::string& address);

// The addresses that one list (Recipient, CC or BC) gives RCPT commands for, in order, before
// cleaning: none for an empty list; the whole text when it has no comma or starts with one;
// otherwise the comma-separated entries, an empty entry included.
std::vector<std::string> SplitAddressList(const std::string& list);

struct MessageFields {
  std::string recipient;  // To
  std::string cc;         // CC, left out when empty
  std::string sender;     // From
  std::string date;       // Date
  std::string subject;
  std::string x_mailer;
  std::string body;
};

// The same fields, seen in place (the caller keeps the texts alive during the call).
struct MessageFieldsView {
  std::string_view recipient;
  std::string_view cc;
  std::string_view sender;
  std::string_view date;
  std::string_view subject;
  std::string_view x_mailer;
  std::string_view body;
};

// Line ends of the composed text made uniform: every bare "\n" and bare "\r" becomes "\r\n";
// text already in CR LF is unchanged.
std::string NormalizeLineEnds(std::string_view text);
// Doubles the dot after every "\r\n.".
std::string AddDotStuffing(std::string_view text);
// The whole DATA text: the header lines, an empty line, the body and "\r\n", line ends
// normalized, then dot-stuffed; both in one pass, writing the text once.
std::string ComposeMessage(const MessageFieldsView& fields);
std::string ComposeMessage(const MessageFields& fields);
// The same into *out, whose storage is reused: sending message after message allocates nothing
// once it is large enough.
void ComposeMessage(const MessageFieldsView& fields, std::string* out);

// The header block of ComposeMessage as the fields give it (line ends not yet made uniform): the
// header lines and the empty line after them. Its copies of the fields are small; the body is
// not in it.
std::string MessageHeaderText(const MessageFieldsView& fields);

class WireWriter;

// The DATA text written as it is read: the text handed to Append (cut anywhere, in order) with
// line ends made uniform and dots stuffed as ComposeMessage and ToDataText do, handed out in
// pieces of exactly `piece_size` bytes as each completes. Only what is not yet a whole piece
// and one block of input are held, however long the message. Once `send` returns false the
// writer stops: later text is dropped and no further piece is handed out.
class DataPieceWriter {
 public:
  DataPieceWriter(size_t piece_size, std::function<bool(std::string_view piece)> send);
  ~DataPieceWriter();
  DataPieceWriter(const DataPieceWriter&) = delete;
  DataPieceWriter& operator=(const DataPieceWriter&) = delete;

  void Append(std::string_view text);
  // The final CR LF of ToDataText: added when the text so far does not end with a line end.
  void EndWithLineEnd();
  size_t pieces() const { return pieces_; }  // whole pieces handed out
  bool stopped() const { return stopped_; }
  std::string_view rest() const;  // the text after the last whole piece

 private:
  void Drain();
  void PutUnchanged(std::string_view text);

  const size_t piece_size_;
  const size_t block_size_;
  std::function<bool(std::string_view)> send_;
  std::string buffer_;
  std::unique_ptr<WireWriter> writer_;
  size_t pieces_ = 0;
  bool stopped_ = false;
};

// A whole message as DATA sends it: line ends normalized and dot-stuffed in one pass, with a
// final CR LF added when the text does not end with one. Into *out, its storage reused.
void ToDataText(std::string_view message, std::string* out);

// The fields and attachments of a message that needs MIME.
struct MimeMessageFields {
  MessageFieldsView fields;        // To, CC, From, Date, Subject, X-Mailer, body
  std::string_view domain;         // for the Message-ID
  std::string_view extra_headers;  // more field lines, each ending in CR LF, after X-Mailer
  bool eight_bit_allowed = false;  // the server takes 8-bit text (8BITMIME)
  struct Attachment {
    std::string file_name;  // as the host gave it (UTF-8 or Windows-1252)
    std::string_view data;
  };
  std::vector<Attachment> attachments;
  uint64_t time = 0, random = 0;  // for the Message-ID and the boundary
  // False: no MIME at all, only the address fields folded (an ASCII message whose address
  // line would be too long).
  bool mime = true;
};
// True when the composed message needs MIME: attachments, or bytes above 127 in the body, the
// subject or an address field.
bool NeedsMime(const MessageFieldsView& fields, bool has_attachments);
// The raw message (before ToDataText) with MIME: the classic fields in their order, address
// fields with encoded display names, the subject in encoded words, then Message-ID,
// MIME-Version and the body (text/plain with its charset, 7bit, 8bit or quoted-printable; with
// attachments multipart/mixed). Text that is not UTF-8 is taken as Windows-1252. Returns true
// when the message has 8-bit text (BODY=8BITMIME).
bool ComposeMimeMessage(const MimeMessageFields& message, std::string* out);
// True when the classic composition has an address line longer than 998 characters.
bool HasOverlongAddressLine(const MessageFieldsView& fields);

// --- SMTP service extensions (RFC 1870 SIZE, RFC 6152 8BITMIME, RFC 6531 SMTPUTF8, RFC 2920
// PIPELINING), from the extension lines of an EHLO reply (one per line, CR LF separated). ---

// The parameter of SIZE when the server offers it: true with *limit the announced maximum (0:
// none announced); false when SIZE is not offered.
bool ExtensionSizeLimit(std::string_view extensions, uint64_t* limit);

// The parameters of MAIL FROM that the extensions add.
struct MailParameters {
  bool size = false;  // SIZE=message_size
  uint64_t message_size = 0;
  bool eight_bit = false;  // BODY=8BITMIME
  bool utf8 = false;       // SMTPUTF8
};
// "MAIL FROM: <address>" and the parameters, then CR LF; with none, the classic line exactly.
std::string MailFromLine(const std::string& sender, const MailParameters& parameters);
// The length of the first complete SMTP reply at the start of `text` (through the line end
// of its last line: the code followed by a blank, or the bare code), 0 when none is complete.
size_t FirstReplyLength(std::string_view text);

// The date text "Fri, 18 Dec 1998 14:03:09 -0500" for `now` in the current local zone (the
// zone is re-read first), with the true offset from UTC, dates included.
std::string FormatMessageDate(std::time_t now);
std::string FormatMessageDate();  // now

// The entries of an EXPN reply: wherever "250" starts a line (the reply's start or right after
// a line feed) and is followed by "-" or a blank, the text after that up to the line's end
// (CR LF or bare LF, whichever comes first), without the CR.
std::vector<std::string> ParseExpnEntries(const std::string& reply);

// The same scan over a reply read as it arrives, cut anywhere: each line's entry is handed out
// once its line feed arrives, so the reply is never held whole, only its current line. A line
// of `line_cap` bytes or more (its line end not counted; the cap is above 4) is held only in
// part: it and every later line give no entry, and overflowed() tells that the reply was over
// the cap.
class ExpnScanner {
 public:
  explicit ExpnScanner(size_t line_cap) : line_cap_(line_cap) {}

  // Takes the next bytes of the reply; appends to *entries the entries of the lines they
  // complete, in order.
  void Feed(std::string_view bytes, std::vector<std::string>* entries);
  // ParseReplyCode of everything fed so far.
  int32_t reply_code() const;
  bool overflowed() const { return overflowed_; }

 private:
  void EndLine(std::vector<std::string>* entries);

  const size_t line_cap_;
  std::string line_;           // the current line so far, its first line_cap_ - 1 bytes
  size_t line_size_ = 0;       // its length, bytes not held included
  size_t total_ = 0;           // bytes fed
  bool ends_with_lf_ = false;  // the last byte fed was a line feed
  int32_t last_code_ = -1;     // the code of the last complete line, by ParseReplyCode's rule
  bool overflowed_ = false;
};

}  // namespace qvmail

#endif  // QVMAIL_SMTP_SMTP_TEXT_H_
