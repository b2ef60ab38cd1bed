#include "pop/pop_text.h"

#include <cstddef>

namespace qvmail {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The C library's white space in the "C" locale, without depending on the locale.
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One physical line of `text`: [begin, end) without its line end; `next` is where the
// following line starts (text.size() for the last line).
struct Line {
  size_t begin;
  size_t end;
  size_t next;
};

Line LineAt(const std::string& text, size_t begin) {
  size_t lf = text.find('\n', begin);
  if (lf == std::string::npos) return {begin, text.size(), text.size()};
  size_t end = (lf > begin && text[lf - 1] == '\r') ? lf - 1 : lf;
  return {begin, end, lf + 1};
}

// True when the line starts with the field name `name` (any letter case) followed by its
// colon; *value_begin is set just after the colon. Blanks between name and colon are accepted,
// as the obsolete header syntax allows them.
bool FieldNameMatches(const std::string& text, const Line& line, const char* name,
                      size_t* value_begin) {
  size_t pos = line.begin;
  for (const char* n = name; *n != '\0'; ++n, ++pos) {
    if (pos >= line.end || LowerAscii(text[pos]) != *n) return false;
  }
  while (pos < line.end && IsBlank(text[pos])) ++pos;
  if (pos >= line.end || text[pos] != ':') return false;
  *value_begin = pos + 1;
  return true;
}

}  // namespace

bool IsPositiveReply(const std::string& reply) { return reply.compare(0, 3, "+OK") == 0; }

int16_t POPErrorCode(int32_t code) {
  switch (code) {
    case kPopPASS:
      return 224;
    case kPopUSER:
      return 223;
    case kPopQUIT:
      return 225;
    case kPopSTAT:
      return 221;
    case kPopRSET:
      return 228;
    case kPopDELE:
      return 226;
    case kPopLIST:
      return 222;
    case kPopRETR:
      return 227;
    default:  // NOOP never fails
      return 0;
  }
}

int32_t PopDefaultReceiveTimeout(int32_t code) {
  switch (code) {
    case kPopQUIT:
      return 5000;
    case kPopSTAT:
    case kPopLIST:
      return 120000;
    default:  // RETR: per receive pass
      return 20000;
  }
}

int16_t ParseMessageCount(const std::string& text) {
  size_t space = text.find(' ');
  if (space == std::string::npos) return 0;
  size_t pos = 0;
  while (pos < space && IsCSpace(text[pos])) ++pos;
  bool negative = false;
  if (pos < space && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  // Only the low 16 bits are kept, so the digits are accumulated modulo 2^16: any number of
  // digits, no overflow.
  uint16_t value = 0;
  for (; pos < space && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(text[pos] - '0'));
  }
  if (negative) value = static_cast<uint16_t>(0u - value);
  return static_cast<int16_t>(value);
}

std::string RemoveDotStuffing(const std::string& text) {
  static const std::string kStuffed = "\r\n..";
  std::string result;
  result.reserve(text.size());
  size_t from = 0;
  for (size_t hit = text.find(kStuffed); hit != std::string::npos;
       hit = text.find(kStuffed, from)) {
    result.append(text, from, hit + 3 - from);  // through "\r\n."
    from = hit + 4;                             // after the second dot
  }
  result.append(text, from, std::string::npos);
  return result;
}

ParsedMessage ParseMessage(const std::string& text, bool truncated) {
  ParsedMessage parsed;
  // Positions 0 count as not found: the text starts with the status line's CR LF, so a match
  // there means an empty message or one without header lines.
  size_t a = text.find("\r\n.\r\n");
  bool has_end = a != std::string::npos && a > 0;
  size_t b = text.find("\r\n\r\n");
  bool has_blank = b != std::string::npos && b > 0;
  if (has_end && !truncated) parsed.message = text.substr(0, a);
  if (has_blank) parsed.header = text.substr(0, b);
  if (has_end && has_blank && !truncated && a > b) {
    parsed.body = RemoveDotStuffing(text.substr(b + 2, a - b));
  }

  // The header fields: lines after the status line's end up to the first empty line or the
  // terminating dot line, whichever comes first.
  struct Wanted {
    const char* name;
    std::string* value;
  } wanted[] = {{"from", &parsed.sender}, {"date", &parsed.date}, {"subject", &parsed.subject}};
  bool found[3] = {false, false, false};
  int missing = 3;
  size_t pos = text.compare(0, 2, "\r\n") == 0 ? 2 : (text.compare(0, 1, "\n") == 0 ? 1 : 0);
  while (missing > 0 && pos < text.size()) {
    Line line = LineAt(text, pos);
    if (line.end == line.begin) break;  // the empty line that ends the header
    if (line.end - line.begin == 1 && text[line.begin] == '.') break;  // the terminator
    pos = line.next;
    for (int i = 0; i < 3; ++i) {
      size_t value_begin = 0;
      if (found[i] || !FieldNameMatches(text, line, wanted[i].name, &value_begin)) continue;
      found[i] = true;
      --missing;
      // Unfold: continuation lines (starting with a blank) join the value without their
      // line break; then the blanks after the colon are skipped.
      std::string value = text.substr(value_begin, line.end - value_begin);
      while (pos < text.size() && IsBlank(text[pos])) {
        Line more = LineAt(text, pos);
        value.append(text, more.begin, more.end - more.begin);
        pos = more.next;
      }
      size_t start = 0;
      while (start < value.size() && IsBlank(value[start])) ++start;
      *wanted[i].value = value.substr(start);
      break;
    }
  }
  return parsed;
}

}  // namespace qvmail
