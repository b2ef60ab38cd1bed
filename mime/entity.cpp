/*
 * Reads a mail message into its leaf parts and writes a message body with optional attachments.
 * Reading splits header from body, parses the fields that describe the content, and goes down into
 * multipart bodies recursively, handing each leaf to a callback in message order; text and
 * attachments are decoded only after that. The header and body of an entity are views into the
 * message, which must stay alive and unchanged while they are used. Writing first picks an
 * encoding for the text, then a boundary the text does not contain, and only then emits the parts.
 */
#include "mime/entity.h"

#include <cstdio>
#include <random>

#include "mime/codec.h"

namespace qvmail::mime {
namespace {

constexpr size_t kMaxBoundary = 200;
// The longest line that Internet mail allows, its CR LF not counted.
constexpr size_t kMaxLine = 998;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

Entity ReadEntity(std::string_view text, int depth) {
  Entity e;
  e.depth = depth;
  SplitEntity(text, &e.header, &e.body);
  std::string_view value;
  if (FindHeaderField(e.header, "Content-Type", &value)) {
    e.content_type = ParseFieldParameters(value);
  }
  // Covers a missing Content-Type as well as one without a slash. Only the value is replaced, so a
  // charset parameter that was parsed still applies.
  if (e.content_type.value.find('/') == std::string::npos) {
    e.content_type.value = "text/plain";
  }
  if (FindHeaderField(e.header, "Content-Transfer-Encoding", &value)) {
    e.transfer_encoding = ParseFieldParameters(value).value;
  }
  if (e.transfer_encoding.empty()) e.transfer_encoding = "7bit";
  if (FindHeaderField(e.header, "Content-Disposition", &value)) {
    e.disposition = ParseFieldParameters(value);
  }
  // The name in Content-Disposition wins over the one in Content-Type. If it is present but empty,
  // the other is not consulted.
  if (const std::string* name = e.disposition.Find("filename")) {
    e.file_name = *name;
  } else if (const std::string* type_name = e.content_type.Find("name")) {
    e.file_name = *type_name;
  }
  return e;
}

// The end of the line that starts at `pos` (its CR LF or LF included), or the text's end.
size_t NextLine(std::string_view text, size_t pos) {
  const size_t lf = text.find('\n', pos);
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

void Walk(std::string_view text, int depth, const std::function<void(const Entity&)>& leaf) {
  Entity e = ReadEntity(text, depth);
  const std::string* boundary = e.content_type.Find("boundary");
  // A multipart that cannot be split, because its boundary is missing, empty or too long, or
  // because the nesting limit is reached, is handed over whole as a leaf. The depth test also
  // bounds the recursion for deeply nested input.
  if (e.content_type.value.compare(0, 10, "multipart/") != 0 || boundary == nullptr ||
      boundary->empty() || boundary->size() > kMaxBoundary || depth >= kMaxNesting) {
    leaf(e);
    return;
  }
  const std::string delimiter = "--" + *boundary;
  const std::string_view body = e.body;
  // The parts lie between delimiter lines: "--boundary" at a line's start, then blanks or "--".
  std::vector<std::string_view> parts;
  size_t part_start = std::string_view::npos;
  bool closed = false;
  for (size_t hit = body.find(delimiter); hit != std::string_view::npos;
       hit = body.find(delimiter, hit + 1)) {
    // The delimiter counts only at the start of the body or right after a line feed; the same
    // characters within a line are content.
    if (hit != 0 && body[hit - 1] != '\n') continue;
    size_t after = hit + delimiter.size();
    const bool close = body.compare(after, 2, "--") == 0;
    if (close) after += 2;
    size_t k = after;
    while (k < body.size() && IsBlank(body[k])) ++k;
    // The rest of the line must be blank. Without this, an outer boundary "x" would also match the
    // line "--xy" of an inner multipart whose boundary is "xy".
    if (k < body.size() && body[k] != '\r' && body[k] != '\n') continue;
    // Nothing is stored at the first delimiter, so text before it is dropped; text after the
    // closing one is never reached.
    if (part_start != std::string_view::npos) {
      // The line break before the delimiter belongs to it.
      size_t end = hit;
      // The comparisons with part_start matter when two delimiter lines follow each other
      // directly: the part is then empty and there is no line break of its own to remove.
      if (end > part_start && body[end - 1] == '\n') --end;
      if (end > part_start && body[end - 1] == '\r') --end;
      parts.push_back(body.substr(part_start, end - part_start));
    }
    if (close) {
      closed = true;
      break;
    }
    part_start = NextLine(body, k);
  }
  // Without a closing delimiter, as in a truncated message, the last part runs to the end of the
  // body and keeps its final line break.
  if (!closed && part_start != std::string_view::npos) parts.push_back(body.substr(part_start));
  if (parts.empty()) {
    leaf(e);
    return;
  }
  for (const std::string_view part : parts) Walk(part, depth + 1, leaf);
}

// Tells whether text cannot be sent as it stands: a NUL, a CR or LF outside a CR LF pair, or a
// line over kMaxLine. A line of 998 characters passes, one of 999 does not.
bool HasLongLineOrBareBreak(std::string_view text) {
  size_t line_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return true;
    if (c == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') return true;
      if (i - line_start > kMaxLine) return true;
      ++i;
      line_start = i + 1;
    } else if (c == '\n') {
      return true;
    }
  }
  // The last line may lack a CR LF, so its length has not been checked in the loop.
  return text.size() - line_start > kMaxLine;
}

// Text of any encoding but quoted-printable is copied unchanged. That suits 7bit and 8bit;
// ChooseTextEncoding never returns base64.
void AppendEncodedText(std::string_view text, TransferEncoding encoding, std::string* out) {
  if (encoding == TransferEncoding::kQuotedPrintable) {
    AppendQuotedPrintable(text, out);
  } else {
    out->append(text);
  }
}

}  // namespace

bool Entity::IsAttachment() const {
  return !file_name.empty() || disposition.value == "attachment";
}

// A text/plain part with a file name is an attachment, so a part is never both.
bool Entity::IsText() const { return content_type.value == "text/plain" && !IsAttachment(); }

void SplitEntity(std::string_view message, std::string_view* header, std::string_view* body) {
  // The header ends at the first empty line: one at the very start means no header at all.
  if (message.compare(0, 2, "\r\n") == 0 || message.compare(0, 1, "\n") == 0) {
    *header = std::string_view();
    *body = message.substr(message[0] == '\r' ? 2 : 1);
    return;
  }
  for (size_t lf = message.find('\n'); lf != std::string_view::npos;
       lf = message.find('\n', lf + 1)) {
    // At most the size of the message, a position compare accepts, so a message ending in a line
    // feed needs no special case. The header keeps the break of its last line, and the empty line
    // goes to neither side.
    size_t next = lf + 1;
    if (message.compare(next, 2, "\r\n") == 0) {
      *header = message.substr(0, next);
      *body = message.substr(next + 2);
      return;
    }
    if (message.compare(next, 1, "\n") == 0) {
      *header = message.substr(0, next);
      *body = message.substr(next + 1);
      return;
    }
  }
  *header = message;
  *body = std::string_view();
}

// Calls `leaf` at least once, even for an empty message. The entity lives only during the call, so
// a callback must copy what it wants to keep.
void ForEachLeaf(std::string_view message, const std::function<void(const Entity&)>& leaf) {
  Walk(message, 0, leaf);
}

std::string DecodeBody(const Entity& entity) {
  if (entity.transfer_encoding == "base64") return DecodeBase64(entity.body);
  if (entity.transfer_encoding == "quoted-printable") return DecodeQuotedPrintable(entity.body);
  // 7bit, 8bit and any encoding not known here give the bytes as they stand.
  return std::string(entity.body);
}

std::string DecodeText(const Entity& entity) {
  const std::string bytes = DecodeBody(entity);
  const std::string* name = entity.content_type.Find("charset");
  Charset charset = name == nullptr ? Charset::kUsAscii : CharsetFromName(*name);
  // ASCII labelled text that is not ASCII is most often UTF-8 in practice.
  if (charset == Charset::kUnknown || (charset == Charset::kUsAscii && IsUtf8(bytes))) {
    charset = Charset::kUtf8;
  }
  std::string text;
  AppendAsUtf8(bytes, charset, &text);
  return text;
}

MessageParts ReadMessageParts(std::string_view message) {
  MessageParts parts;
  ForEachLeaf(message, [&](const Entity& e) {
    // Only the first text part is kept. Later ones, and nameless parts of other types such as an
    // HTML alternative, are left out unless their disposition is "attachment".
    if (!parts.has_text && e.IsText()) {
      parts.has_text = true;
      parts.text = DecodeText(e);
    } else if (e.IsAttachment()) {
      parts.attachments.push_back({e.file_name, DecodeBody(e)});
    }
  });
  return parts;
}

TransferEncoding ChooseTextEncoding(std::string_view text, bool eight_bit_allowed) {
  // Comes first because neither 7bit nor 8bit can carry such text, even if it is pure ASCII.
  if (HasLongLineOrBareBreak(text)) return TransferEncoding::kQuotedPrintable;
  if (IsAscii(text)) return TransferEncoding::k7Bit;
  return eight_bit_allowed ? TransferEncoding::k8Bit : TransferEncoding::kQuotedPrintable;
}

const char* TransferEncodingName(TransferEncoding encoding) {
  switch (encoding) {
    case TransferEncoding::k7Bit:
      return "7bit";
    case TransferEncoding::k8Bit:
      return "8bit";
    case TransferEncoding::kQuotedPrintable:
      return "quoted-printable";
    case TransferEncoding::kBase64:
      return "base64";
  }
  return "7bit";
}

// Appends the MIME header fields, the empty line that ends the header, and the body, so all other
// header fields must already be in *out. Returns true when the text was written as 8bit.
bool AppendMimeBody(const BodyParts& parts, std::string* out) {
  const TransferEncoding text_encoding = ChooseTextEncoding(parts.text, parts.eight_bit_allowed);
  const auto append_text_headers = [&] {
    out->append("Content-Type: text/plain");
    AppendParameter("charset", parts.charset, out);
    out->append("\r\nContent-Transfer-Encoding: ");
    out->append(TransferEncodingName(text_encoding));
    out->append("\r\n");
  };
  out->append("MIME-Version: 1.0\r\n");
  if (parts.attachments.empty()) {
    append_text_headers();
    out->append("\r\n");
    AppendEncodedText(parts.text, text_encoding, out);
    return text_encoding == TransferEncoding::k8Bit;
  }
  // Only a 7bit or 8bit text can hold a "=_": look for the boundary there, with another random
  // number for each try.
  uint64_t random = parts.random;
  std::string boundary = MakeBoundary(random);
  // The attachments need no search, since the base64 alphabet has no "_".
  if (text_encoding == TransferEncoding::k7Bit || text_encoding == TransferEncoding::k8Bit) {
    while (parts.text.find(boundary) != std::string_view::npos) {
      random = random * 6364136223846793005ULL + 1442695040888963407ULL;
      boundary = MakeBoundary(random);
    }
  }
  size_t expected = parts.text.size() + 512;
  for (const AttachmentData& a : parts.attachments) {
    // Each 57 bytes of data become a line of 76 characters and its CR LF, 78 in all. This only
    // sizes the reservation; a low estimate costs another allocation, not correctness.
    expected += a.data.size() / 57 * 78 + 78 + a.file_name.size() * 3 + 256;
  }
  out->reserve(out->size() + expected);
  out->append("Content-Type: multipart/mixed");
  AppendParameter("boundary", boundary, out);
  out->append("\r\n\r\nThis is a message in MIME format.\r\n");
  out->append("\r\n--").append(boundary).append("\r\n");
  append_text_headers();
  out->append("\r\n");
  AppendEncodedText(parts.text, text_encoding, out);
  for (const AttachmentData& a : parts.attachments) {
    out->append("\r\n--").append(boundary).append("\r\n");
    out->append("Content-Type: application/octet-stream");
    if (!a.file_name.empty()) AppendParameter("name", a.file_name, out);
    out->append("\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment");
    if (!a.file_name.empty()) AppendParameter("filename", a.file_name, out);
    out->append("\r\n\r\n");
    // Empty data appends nothing, so the cut below is skipped for it; otherwise it would remove
    // the empty line after the part's header.
    AppendBase64(a.data, 76, out);
    // The base64 ends with its line end, which the next delimiter's line break then is.
    if (!a.data.empty()) out->resize(out->size() - 2);
  }
  out->append("\r\n--").append(boundary).append("--\r\n");
  return text_encoding == TransferEncoding::k8Bit;
}

// The number is padded to 16 hex digits, so the result always has 20 characters: 255 gives
// "=_qv00000000000000ff".
std::string MakeBoundary(uint64_t random) {
  char text[40];
  std::snprintf(text, sizeof text, "=_qv%016llx", static_cast<unsigned long long>(random));
  return text;
}

std::string MakeMessageId(std::string_view host, uint64_t time, uint64_t random) {
  bool plain = !host.empty() && host.size() <= 253;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) plain = false;
  }
  // The test of `plain` comes first because front and back need a host that is not empty. A host
  // that fails any check is replaced as a whole by "localhost".
  if (plain && (host.front() == '.' || host.back() == '.')) plain = false;
  char text[64];
  std::snprintf(text, sizeof text, "<%llx.%016llx@", static_cast<unsigned long long>(time),
                static_cast<unsigned long long>(random));
  std::string id = text;
  id.append(plain ? host : std::string_view("localhost"));
  id.push_back('>');
  return id;
}

uint64_t RandomNumber() {
  std::random_device device;
  // Two 32-bit draws fill the upper and lower halves of the result.
  return (uint64_t{device()} << 32) ^ device();
}

}  // namespace qvmail::mime
