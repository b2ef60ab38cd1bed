// MIME entities: reading a message's parts (nested multiparts, their content types, transfer
// encodings, dispositions and file names), and composing a message body of a text and
// attachments. Pure functions of bytes, linear in their input (nesting is read to a fixed depth).
#ifndef QVMAIL_MIME_ENTITY_H_
#define QVMAIL_MIME_ENTITY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/header.h"

namespace qvmail::mime {

// Multiparts nested deeper than this are read as single parts.
constexpr int kMaxNesting = 16;

// One part of a message that is not itself a multipart: views into the message.
struct Entity {
  std::string_view header;        // its header lines
  std::string_view body;          // its body as it stands, transfer-encoded
  FieldParameters content_type;   // "text/plain" when absent or unreadable
  std::string transfer_encoding;  // lower case; "7bit" when absent
  FieldParameters disposition;    // value empty when absent
  std::string file_name;          // UTF-8: the disposition's filename, else the type's name
  int depth = 0;                  // 0 for a message that is not a multipart

  // A part with a file name or with the disposition "attachment".
  bool IsAttachment() const;
  bool IsText() const;  // text/plain, not an attachment
};

// The message split into its header and body at the first empty line (CR LF or bare LF).
void SplitEntity(std::string_view message, std::string_view* header, std::string_view* body);

// Calls `leaf` for every part that is not a multipart, in the order of the message; a
// multipart without its boundary parameter, or without any delimiter line, is one part.
void ForEachLeaf(std::string_view message, const std::function<void(const Entity&)>& leaf);

// The body without its transfer encoding (base64 and quoted-printable; others as they stand).
std::string DecodeBody(const Entity& entity);
// The decoded body as UTF-8 text by its charset (us-ascii when none; an unknown charset is
// read as UTF-8, its other bytes becoming U+FFFD).
std::string DecodeText(const Entity& entity);

// What a reader wants of a message: the first text part and the attachments.
struct MessageParts {
  bool has_text = false;
  std::string text;  // UTF-8, transfer-decoded
  struct Attachment {
    std::string file_name;  // UTF-8 as the message gives it; may be empty
    std::string data;       // decoded
  };
  std::vector<Attachment> attachments;
};
MessageParts ReadMessageParts(std::string_view message);

// --- composition ---

enum class TransferEncoding { k7Bit, k8Bit, kQuotedPrintable, kBase64 };
// For a text with CR LF line ends: 7bit when it is ASCII, 8bit when it is not and 8-bit is
// allowed, quoted-printable otherwise, and also for lines longer than 998 characters or bytes
// that are NUL, bare CR or bare LF.
TransferEncoding ChooseTextEncoding(std::string_view text, bool eight_bit_allowed);
const char* TransferEncodingName(TransferEncoding encoding);

struct AttachmentData {
  std::string file_name;  // UTF-8, the name the receiver sees
  std::string_view data;
};

struct BodyParts {
  std::string_view text;     // CR LF line ends
  std::string_view charset;  // of the text: "us-ascii", "utf-8", ...
  bool eight_bit_allowed = false;
  std::vector<AttachmentData> attachments;
  uint64_t random = 0;  // chooses the boundary
};
// Appends the MIME header lines ("MIME-Version", "Content-Type", "Content-Transfer-Encoding"),
// the empty line and the body: the text alone, or multipart/mixed of the text and each
// attachment in base64, with a boundary that occurs in none of the parts. Returns true when
// the result has bytes above 127 (8bit text).
bool AppendMimeBody(const BodyParts& parts, std::string* out);

// A boundary of the random number: "=_" and hex digits (which base64 and quoted-printable text
// cannot contain).
std::string MakeBoundary(uint64_t random);
// "<hex.hex@host>" of the time and the random number; host "localhost" when it is empty or not
// a plain domain.
std::string MakeMessageId(std::string_view host, uint64_t time, uint64_t random);
// A random number from the system's source.
uint64_t RandomNumber();

}  // namespace qvmail::mime

#endif  // QVMAIL_MIME_ENTITY_H_
