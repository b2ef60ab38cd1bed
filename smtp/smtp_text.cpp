#include "smtp/smtp_text.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mime/codec.h"
#include "mime/entity.h"
#include "mime/header.h"
#include "transport/connection.h"

namespace qvmail {
namespace {

constexpr char kWhiteSpace[] = " \t\r\n\v\f";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The number at the start of `text` as atoi reads it: white space skipped, an optional sign,
// decimal digits up to the first other character; 0 when there are none.
int32_t LeadingNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int32_t number = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10 + (text[i] - '0');
  }
  return negative ? -number : number;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

int64_t MinutesOf(const std::tm& t) {
  return DaysFromCivil(t.tm_year + 1900LL, t.tm_mon + 1LL, t.tm_mday) * 1440 + t.tm_hour * 60 +
         t.tm_min;
}

}  // namespace

int32_t ParseReplyCode(const std::string& reply) {
  if (reply.size() < 4 || reply.back() != '\n') return -1;
  size_t end = reply.size() - 1;
  if (reply[end - 1] == '\r') --end;
  // `end` is where the last line's line end begins.
  const size_t last_lf = reply.rfind('\n', end - 1);
  if (last_lf == end - 1) return -1;  // the reply ended with an empty line
  const size_t line_start = last_lf == std::string::npos ? 0 : last_lf + 1;
  const int32_t code =
      LeadingNumber(reply.substr(line_start, std::min<size_t>(3, end - line_start)));
  return code == 0 ? -1 : code;
}

std::string SmtpStatusText(int32_t status) {
  if (status == 0) return "success";
  if (status == -1) return "no complete reply from the server in time, or no connection";
  const std::string code = "reply code " + std::to_string(status);
  if (status >= 400 && status <= 499) return "temporary failure (" + code + ")";
  if (status >= 500 && status <= 599) return "refused (" + code + ")";
  return "unexpected reply (" + code + ")";
}

std::string ParseEhloCapabilities(const std::string& reply) {
  std::string lines;
  size_t begin = reply.find('\n');
  if (begin == std::string::npos) return lines;
  ++begin;
  while (begin < reply.size()) {
    size_t end = reply.find('\n', begin);
    if (end == std::string::npos) end = reply.size();
    std::string_view line(reply.data() + begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "250-SIZE 52428800" / "250 HELP": the text after the code and its separator.
    line.remove_prefix(std::min<size_t>(line.size(), 4));
    if (!line.empty()) {
      if (!lines.empty()) lines += "\r\n";
      lines.append(line.data(), line.size());
    }
    begin = end + 1;
  }
  return lines;
}

bool HasEhloKeyword(const std::string& capabilities, const char* keyword) {
  const size_t n = std::strlen(keyword);
  size_t begin = 0;
  while (begin < capabilities.size()) {
    size_t end = capabilities.find('\n', begin);
    if (end == std::string::npos) end = capabilities.size();
    size_t length = end - begin;
    if (length > 0 && capabilities[begin + length - 1] == '\r') --length;
    bool same = length >= n;
    for (size_t i = 0; same && i < n; ++i) {
      same = std::toupper(static_cast<unsigned char>(capabilities[begin + i])) ==
             std::toupper(static_cast<unsigned char>(keyword[i]));
    }
    if (same && (length == n || capabilities[begin + n] == ' ')) {
      return true;
    }
    begin = end + 1;
  }
  return false;
}

std::string CleanAddress(const std::string& address) {
  const size_t first = address.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return std::string();
  const size_t last = address.find_last_not_of(kWhiteSpace);
  std::string trimmed = address.substr(first, last - first + 1);

  if (trimmed.back() == '>') {
    trimmed.pop_back();
    const size_t open = trimmed.find('<');
    return open == std::string::npos ? address : trimmed.substr(open + 1);
  }
  if (trimmed.back() == ')') {
    const size_t blank = trimmed.find(' ');
    return blank == std::string::npos ? address : trimmed.substr(0, blank);
  }
  return trimmed;
}

std::vector<std::string> SplitAddressList(const std::string& list) {
  std::vector<std::string> addresses;
  if (list.empty()) return addresses;
  const size_t first_comma = list.find(',');
  if (first_comma == std::string::npos || first_comma == 0) {
    addresses.push_back(list);
    return addresses;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    if (comma == std::string::npos) {
      addresses.push_back(list.substr(start));  // also when empty (a trailing comma)
      return addresses;
    }
    addresses.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
}

// Writes text with every bare CR, bare LF and CR LF as CR LF, and, when stuffing, a second
// dot wherever a line after a line end starts with one: NormalizeLineEnds and AddDotStuffing in
// a single pass. The text may come in pieces cut anywhere, a CR LF between two pieces included.
class WireWriter {
 public:
  // Writes into *out (emptied first; its storage is kept).
  WireWriter(bool stuff_dots, size_t expected_size, std::string* out)
      : stuff_dots_(stuff_dots), out_(*out) {
    out_.clear();
    // Room for a line end or a dot added every 64 bytes; more only grows the string.
    out_.reserve(expected_size + expected_size / 64 + 16);
  }

  bool at_line_start() const { return line_start_; }

  // The length of the longest start of `text` that Append would write unchanged (its line
  // ends CR LF already, no line after a line end starting with a dot, no CR as its last
  // byte), taken as Append would take it but not written: the caller writes those bytes
  // itself. 0 when the first byte would be changed.
  size_t TakeUnchanged(std::string_view text) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin;
    if (p == end || (after_cr_ && *p == '\n') || (line_start_ && stuff_dots_ && *p == '.')) {
      return 0;
    }
    while (p < end) {
      const char* const brk = FindLineBreak(p, end);
      if (brk == end) {
        p = end;
        break;
      }
      if (*brk == '\n' || brk + 1 == end || brk[1] != '\n') {
        p = brk;  // a bare LF, a bare CR or a CR whose LF is not here yet: Append's work
        break;
      }
      p = brk + 2;
      if (p < end && stuff_dots_ && *p == '.') break;
    }
    const size_t taken = static_cast<size_t>(p - begin);
    if (taken > 0) {
      after_cr_ = false;
      line_start_ = taken >= 2 && p[-2] == '\r' && p[-1] == '\n';
    }
    return taken;
  }

  // How much of `text` (whose first byte TakeUnchanged would not take) Append should be given
  // so that the next call of TakeUnchanged can take again: through the first line end.
  static size_t ChangedSpan(std::string_view text) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* brk = FindLineBreak(begin, end);
    if (brk == end) return text.size();
    if (*brk == '\r' && brk + 1 < end && brk[1] == '\n') ++brk;
    return static_cast<size_t>(brk + 1 - begin);
  }

  void Append(std::string_view piece) {
    const char* p = piece.data();
    const char* const end = p + piece.size();
    if (p == end) return;
    if (after_cr_ && *p == '\n') ++p;  // the LF of a CR LF cut in two
    after_cr_ = false;
    while (p < end) {
      if (line_start_) {
        line_start_ = false;
        if (stuff_dots_ && *p == '.') out_ += '.';
      }
      const char* line_end = FindLineBreak(p, end);
      out_.append(p, static_cast<size_t>(line_end - p));
      if (line_end == end) return;
      out_.append("\r\n", 2);
      line_start_ = true;
      p = line_end + 1;
      if (*line_end == '\r') {
        if (p == end) after_cr_ = true;
        if (p < end && *p == '\n') ++p;
      }
    }
  }

 private:
  // The first CR or LF from `from` on, or `end`. One scan for both, eight bytes at a time: a
  // line is a few dozen bytes, where two searches of the C library (one for each byte) cost
  // more in their calls than in their scanning.
  static const char* FindLineBreak(const char* from, const char* end) {
    const char* p = from;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const int marks = _mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)));
      if (marks != 0) return p + __builtin_ctz(static_cast<unsigned>(marks));
    }
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kTops = 0x8080808080808080ull;
    for (; end - p >= 8; p += 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      // A byte of `word ^ pattern` is zero where the byte matches; the lowest marked byte
      // is the first match (a mark can only be wrong above a true one).
      const uint64_t cr = word ^ (kOnes * '\r');
      const uint64_t lf = word ^ (kOnes * '\n');
      const uint64_t marks = (((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kTops;
      if (marks != 0) return p + __builtin_ctzll(marks) / 8;
    }
#endif
    for (; p < end; ++p) {
      if (*p == '\r' || *p == '\n') return p;
    }
    return end;
  }

  const bool stuff_dots_;
  std::string& out_;
  bool after_cr_ = false;    // the last byte taken was a CR, already written as CR LF
  bool line_start_ = false;  // the last bytes written are a line end
};

std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  WireWriter writer(false, text.size(), &out);
  writer.Append(text);
  return out;
}

std::string AddDotStuffing(std::string_view text) {
  static constexpr std::string_view kLineDot = "\r\n.";
  std::string result;
  result.reserve(text.size() + text.size() / 64);
  size_t from = 0;
  for (size_t hit = text.find(kLineDot); hit != std::string_view::npos;
       hit = text.find(kLineDot, from)) {
    const size_t after = hit + kLineDot.size();
    result.append(text.data() + from, after - from);
    result += '.';
    from = after;
  }
  result.append(text.data() + from, text.size() - from);
  return result;
}

std::string MessageHeaderText(const MessageFieldsView& fields) {
  std::string header;
  header.reserve(fields.recipient.size() + fields.cc.size() + fields.sender.size() +
                 fields.date.size() + fields.subject.size() + fields.x_mailer.size() + 64);
  header.append("To: ").append(fields.recipient).append("\r\n");
  if (!fields.cc.empty()) header.append("CC: ").append(fields.cc).append("\r\n");
  header.append("From: ").append(fields.sender);
  header.append("\r\nDate: ").append(fields.date);
  header.append("\r\nSubject: ").append(fields.subject);
  header.append("\r\nX-Mailer: ").append(fields.x_mailer);
  header.append("\r\n\r\n");
  return header;
}

void ComposeMessage(const MessageFieldsView& fields, std::string* out) {
  // A bare CR or LF would reach the server as a line end of its own interpretation; sending
  // every line end as CR LF keeps the text and the dot-stuffing in one reading.
  const std::string header = MessageHeaderText(fields);
  WireWriter w(true, header.size() + fields.body.size() + 2, out);
  w.Append(header);
  w.Append(fields.body);
  w.Append("\r\n");
}

namespace {
// Input is written a block at a time, so the text held is at most a piece and twice a block.
constexpr size_t kMinBlock = 16 * 1024;
}  // namespace

DataPieceWriter::DataPieceWriter(size_t piece_size,
                                 std::function<bool(std::string_view piece)> send)
    : piece_size_(piece_size == 0 ? 1 : piece_size),
      block_size_(piece_size_ > kMinBlock ? piece_size_ : kMinBlock),
      send_(std::move(send)),
      writer_(std::make_unique<WireWriter>(true, piece_size_ + 2 * block_size_, &buffer_)) {}

DataPieceWriter::~DataPieceWriter() = default;

void DataPieceWriter::Append(std::string_view text) {
  while (!stopped_ && !text.empty()) {
    // The text that goes out as it stands is handed out from where it lies: a piece is copied
    // only where it begins after a change or is left over from one.
    const size_t unchanged = writer_->TakeUnchanged(text);
    PutUnchanged(text.substr(0, unchanged));
    text.remove_prefix(unchanged);
    if (stopped_ || text.empty()) break;
    const std::string_view block =
        text.substr(0, std::min(WireWriter::ChangedSpan(text), block_size_));
    text.remove_prefix(block.size());
    writer_->Append(block);
    Drain();
  }
}

void DataPieceWriter::PutUnchanged(std::string_view text) {
  while (!stopped_ && !text.empty()) {
    if (buffer_.empty() && text.size() >= piece_size_) {
      ++pieces_;
      stopped_ = !send_(text.substr(0, piece_size_));
      text.remove_prefix(piece_size_);
      continue;
    }
    const size_t take = std::min(text.size(), piece_size_ - buffer_.size());
    buffer_.append(text.data(), take);
    text.remove_prefix(take);
    Drain();
  }
  if (stopped_) buffer_.clear();
}

void DataPieceWriter::EndWithLineEnd() {
  if (!writer_->at_line_start()) Append("\r\n");
}

std::string_view DataPieceWriter::rest() const { return buffer_; }

void DataPieceWriter::Drain() {
  size_t offset = 0;
  while (!stopped_ && buffer_.size() - offset >= piece_size_) {
    ++pieces_;
    stopped_ = !send_(std::string_view(buffer_).substr(offset, piece_size_));
    offset += piece_size_;
  }
  if (stopped_) {
    buffer_.clear();
  } else {
    buffer_.erase(0, offset);
  }
}

std::string ComposeMessage(const MessageFieldsView& fields) {
  std::string text;
  ComposeMessage(fields, &text);
  return text;
}

std::string ComposeMessage(const MessageFields& fields) {
  return ComposeMessage(MessageFieldsView{fields.recipient, fields.cc, fields.sender, fields.date,
                                          fields.subject, fields.x_mailer, fields.body});
}

void ToDataText(std::string_view message, std::string* out) {
  WireWriter w(true, message.size() + 2, out);
  w.Append(message);
  if (out->size() < 2 || out->compare(out->size() - 2, 2, "\r\n") != 0) w.Append("\r\n");
}

namespace {

// UTF-8 text of a property: as it stands when it is UTF-8, else read as Windows-1252.
std::string AsUtf8(std::string_view text) {
  if (mime::IsUtf8(text)) return std::string(text);
  std::string out;
  mime::AppendAsUtf8(text, mime::Charset::kWindows1252, &out);
  return out;
}

}  // namespace

bool NeedsMime(const MessageFieldsView& f, bool has_attachments) {
  return has_attachments || !mime::IsAscii(f.body) || !mime::IsAscii(f.subject) ||
         !mime::IsAscii(f.recipient) || !mime::IsAscii(f.cc) || !mime::IsAscii(f.sender);
}

bool HasOverlongAddressLine(const MessageFieldsView& f) {
  constexpr size_t kMaxLine = 998;
  return f.recipient.size() + 4 > kMaxLine || f.cc.size() + 4 > kMaxLine ||
         f.sender.size() + 6 > kMaxLine;
}

bool ComposeMimeMessage(const MimeMessageFields& m, std::string* out) {
  const MessageFieldsView& f = m.fields;
  out->clear();
  mime::AppendAddressField("To", mime::EncodeAddressList(AsUtf8(f.recipient)), out);
  if (!f.cc.empty()) mime::AppendAddressField("CC", mime::EncodeAddressList(AsUtf8(f.cc)), out);
  mime::AppendAddressField("From", mime::EncodeAddressList(AsUtf8(f.sender)), out);
  out->append("Date: ").append(f.date);
  out->append("\r\nSubject: ").append(mime::EncodeHeaderText(AsUtf8(f.subject)));
  out->append("\r\nX-Mailer: ").append(f.x_mailer).append("\r\n").append(m.extra_headers);
  if (!m.mime) {
    out->append("\r\n").append(f.body).append("\r\n");
    return false;
  }
  out->append("Message-ID: ").append(mime::MakeMessageId(m.domain, m.time, m.random));
  out->append("\r\n");
  // The text as the classic composition has it: line ends made CR LF, then one more.
  std::string text = NormalizeLineEnds(f.body);
  text += "\r\n";
  mime::BodyParts parts;
  parts.text = text;
  parts.charset = mime::IsAscii(text) ? "us-ascii" : mime::IsUtf8(text) ? "utf-8" : "windows-1252";
  parts.eight_bit_allowed = m.eight_bit_allowed;
  parts.random = m.random;
  for (const auto& a : m.attachments) parts.attachments.push_back({AsUtf8(a.file_name), a.data});
  return mime::AppendMimeBody(parts, out);
}

namespace {

// Calls `line` for each line of the extension list (without its line end) until it returns
// true; true when one did.
template <class F>
bool AnyExtensionLine(std::string_view extensions, F line) {
  size_t begin = 0;
  while (begin < extensions.size()) {
    size_t end = extensions.find('\n', begin);
    if (end == std::string_view::npos) end = extensions.size();
    std::string_view text = extensions.substr(begin, end - begin);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (line(text)) return true;
    begin = end + 1;
  }
  return false;
}

bool StartsWithKeyword(std::string_view line, std::string_view keyword) {
  if (line.size() < keyword.size()) return false;
  for (size_t i = 0; i < keyword.size(); ++i) {
    const auto a = static_cast<unsigned char>(line[i]), b = static_cast<unsigned char>(keyword[i]);
    if (std::toupper(a) != std::toupper(b)) return false;
  }
  return line.size() == keyword.size() || line[keyword.size()] == ' ';
}

}  // namespace

bool ExtensionSizeLimit(std::string_view extensions, uint64_t* limit) {
  return AnyExtensionLine(extensions, [&](std::string_view line) {
    if (!StartsWithKeyword(line, "SIZE")) return false;
    uint64_t n = 0;
    for (size_t i = 5; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(line[i] - '0');
    }
    *limit = n;
    return true;
  });
}

std::string MailFromLine(const std::string& sender, const MailParameters& p) {
  std::string line = "MAIL FROM: <" + CommandValue(CleanAddress(sender)) + ">";
  if (p.size) line += " SIZE=" + std::to_string(p.message_size);
  if (p.eight_bit) line += " BODY=8BITMIME";
  if (p.utf8) line += " SMTPUTF8";
  return line + "\r\n";
}

size_t FirstReplyLength(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t lf = text.find('\n', begin);
    if (lf == std::string_view::npos) return 0;
    const std::string_view line = text.substr(begin, lf - begin);
    // The last line: three digits, then a blank or the line end.
    const bool digits = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                        std::isdigit(static_cast<unsigned char>(line[1])) &&
                        std::isdigit(static_cast<unsigned char>(line[2]));
    if (digits && (line.size() == 3 || line[3] == ' ' || line[3] == '\r')) return lf + 1;
    begin = lf + 1;
  }
  return 0;
}

std::string FormatMessageDate(std::time_t now) {
  static const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
#ifdef _WIN32
  _tzset();
#else
  tzset();
#endif
  std::tm utc{};
  std::tm local{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
  localtime_s(&local, &now);
#else
  gmtime_r(&now, &utc);
  localtime_r(&now, &local);
#endif
  // The dates take part, so that a zone whose local date differs from UTC's keeps its offset.
  const int64_t offset = MinutesOf(local) - MinutesOf(utc);
  const int64_t magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %2d %s %04d %02d:%02d:%02d %c%02d%02d",
                kWeekdays[(local.tm_wday % 7 + 7) % 7], local.tm_mday,
                kMonths[(local.tm_mon % 12 + 12) % 12], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
  return text;
}

std::string FormatMessageDate() { return FormatMessageDate(std::time(nullptr)); }

std::vector<std::string> ParseExpnEntries(const std::string& reply) {
  std::vector<std::string> entries;
  size_t line = 0;
  while (line < reply.size()) {
    size_t lf = reply.find('\n', line);
    const size_t line_end = lf == std::string::npos ? reply.size() : lf;
    if (line_end - line >= 4 && reply.compare(line, 3, "250") == 0 &&
        (reply[line + 3] == '-' || reply[line + 3] == ' ')) {
      size_t entry_end = line_end;
      if (lf != std::string::npos && entry_end > line + 4 && reply[entry_end - 1] == '\r') {
        --entry_end;
      }
      entries.push_back(reply.substr(line + 4, entry_end - (line + 4)));
    }
    if (lf == std::string::npos) break;
    line = lf + 1;
  }
  return entries;
}

void ExpnScanner::Feed(std::string_view bytes, std::vector<std::string>* entries) {
  total_ += bytes.size();
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    const std::string_view part = bytes.substr(0, lf);
    // Only the bytes under the cap are held: enough for the code of a line over it.
    line_.append(part.data(), std::min(part.size(), line_cap_ - 1 - line_.size()));
    line_size_ += part.size();
    if (line_size_ >= line_cap_) overflowed_ = true;
    if (lf == std::string_view::npos) {
      ends_with_lf_ = false;
      return;
    }
    EndLine(entries);
    ends_with_lf_ = true;
    bytes.remove_prefix(lf + 1);
  }
}

void ExpnScanner::EndLine(std::vector<std::string>* entries) {
  // A line over the cap is longer than a code and its CR: its first bytes are all it needs.
  std::string_view line(line_);
  if (line_size_ == line_.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  last_code_ = line.empty() ? -1 : LeadingNumber(std::string(line.substr(0, 3)));
  if (last_code_ == 0) last_code_ = -1;
  if (!overflowed_ && line_.size() >= 4 && line_.compare(0, 3, "250") == 0 &&
      (line_[3] == '-' || line_[3] == ' ')) {
    std::string entry = line_.substr(4);
    if (!entry.empty() && entry.back() == '\r') entry.pop_back();
    entries->push_back(std::move(entry));
  }
  line_.clear();
  line_size_ = 0;
}

int32_t ExpnScanner::reply_code() const {
  if (total_ < 4 || !ends_with_lf_) return -1;
  return last_code_;
}

}  // namespace qvmail
