#include "pop/pop_text.h"

#include <cstddef>
#include <cstdint>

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

Line LineAt(std::string_view text, size_t begin) {
  size_t lf = text.find('\n', begin);
  if (lf == std::string::npos) return {begin, text.size(), text.size()};
  size_t end = (lf > begin && text[lf - 1] == '\r') ? lf - 1 : lf;
  return {begin, end, lf + 1};
}

// True when the line starts with the field name `name` (any letter case) followed by its
// colon; *value_begin is set just after the colon. Blanks between name and colon are accepted,
// as the obsolete header syntax allows them.
bool FieldNameMatches(std::string_view text, const Line& line, const char* name,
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

const PopCommand kPopCommands[13] = {
    {kPopPASS, "PASS", 224, 20000}, {kPopUSER, "USER", 223, 20000},
    {kPopQUIT, "QUIT", 225, 5000},  {kPopSTAT, "STAT", 221, 120000},
    {kPopRSET, "RSET", 228, 20000}, {kPopNOOP, "NOOP", 0, 20000},
    {kPopDELE, "DELE", 226, 20000}, {kPopLIST, "LIST", 222, 120000},
    {kPopRETR, "RETR", 227, 20000}, {kPopCAPA, "CAPA", 229, 20000},
    {kPopAUTH, "AUTH", 230, 20000}, {kPopUIDL, "UIDL", 231, 120000},
    {kPopTOP, "TOP", 232, 20000},
};

namespace {

const PopCommand* FindPopCommand(int32_t code) {
  for (const PopCommand& command : kPopCommands) {
    if (command.code == code) return &command;
  }
  return nullptr;
}

}  // namespace

int16_t POPErrorCode(int32_t code) {
  const PopCommand* command = FindPopCommand(code);
  return command != nullptr ? command->failure_status : 0;
}

std::string PopStatusText(int32_t status) {
  if (status == 0) return "success";
  if (status == 220) return "the greeting was not +OK";
  for (const PopCommand& command : kPopCommands) {
    if (command.failure_status != 0 && command.failure_status == status) {
      return std::string(command.name) + " refused";
    }
  }
  return "unknown status";
}

int32_t PopDefaultReceiveTimeout(int32_t code) {
  const PopCommand* command = FindPopCommand(code);
  return command != nullptr ? command->default_receive_timeout_ms : 20000;
}

bool ParseUidlEntry(std::string_view line, int32_t* number, std::string* unique_id) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                           line.back() == '\t')) {
    line.remove_suffix(1);
  }
  size_t i = 0;
  int64_t value = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    value = value * 10 + (line[i] - '0');
    if (value > INT32_MAX) return false;
    ++i;
  }
  if (i == 0 || i == line.size() || (line[i] != ' ' && line[i] != '\t')) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size()) return false;
  for (size_t j = i; j < line.size(); ++j) {
    const unsigned char c = static_cast<unsigned char>(line[j]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  *number = static_cast<int32_t>(value);
  unique_id->assign(line.substr(i));
  return true;
}

std::vector<std::string> SplitListing(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == ".") break;
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    lines.emplace_back(line);
  }
  return lines;
}

std::string ParseCapabilities(std::string_view reply) {
  std::string lines;
  const size_t begin = reply.find('\n');
  if (begin == std::string_view::npos) return lines;
  for (const std::string& line : SplitListing(reply.substr(begin + 1))) {
    if (!lines.empty()) lines += "\r\n";
    lines += line;
  }
  return lines;
}

bool IsContinuationReply(const std::string& reply) {
  return !reply.empty() && reply[0] == '+' && !IsPositiveReply(reply) &&
         (reply.size() == 1 || reply[1] == ' ' || reply[1] == '\r' || reply[1] == '\n');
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

std::string RemoveDotStuffing(std::string_view text) {
  static constexpr std::string_view kStuffed = "\r\n..";
  std::string result;
  result.reserve(text.size());
  size_t from = 0;
  for (size_t hit = text.find(kStuffed); hit != std::string_view::npos;
       hit = text.find(kStuffed, from)) {
    result.append(text.data() + from, hit + 3 - from);  // through "\r\n."
    from = hit + 4;                                     // after the second dot
  }
  result.append(text.data() + from, text.size() - from);
  return result;
}

ParsedMessage ParseMessage(std::string_view text, bool truncated) {
  ParsedMessage parsed;
  ParseMessage(text, truncated, &parsed);
  return parsed;
}

void ParseMessage(std::string_view text, bool truncated, ParsedMessage* out) {
  constexpr size_t npos = std::string_view::npos;
  ParsedMessage& parsed = *out;
  parsed.message.clear();
  parsed.header.clear();
  parsed.body.clear();
  parsed.sender.clear();
  parsed.date.clear();
  parsed.subject.clear();
  // One scan over the line breaks finds the first "\r\n\r\n" (the header's end, b), the first
  // "\r\n.\r\n" (the message's end, a) and, between them, the stuffed dots of the body, which
  // is copied as the scan goes. A first match at position 0 counts as none: the text starts
  // with the status line's CR LF, so a match there means an empty message or one without
  // header lines.
  size_t a = npos;
  size_t b = npos;
  bool b_seen = false;
  size_t body_from = npos;  // the body text not yet copied starts here
  std::string& body = parsed.body;
  for (size_t p = text.find("\r\n"); p != npos; p = text.find("\r\n", p + 2)) {
    const std::string_view rest = text.substr(p + 2);
    if (!b_seen && rest.substr(0, 2) == "\r\n") {
      b_seen = true;
      b = p;
      if (b > 0 && !truncated) {
        body_from = b + 2;
        body.reserve(text.size() - body_from);
      }
      continue;
    }
    if (rest.substr(0, 3) == ".\r\n") {
      a = p;
      break;
    }
    if (body_from != npos && rest.substr(0, 2) == "..") {
      body.append(text.data() + body_from, p + 3 - body_from);  // through "\r\n."
      body_from = p + 4;                                        // after the second dot
    }
  }
  // A header end after the message's end still counts for MessageHeader.
  if (!b_seen && a != npos) b = text.find("\r\n\r\n", a + 1);
  const bool has_end = a != npos && a > 0;
  const bool has_blank = b != npos && b > 0;
  if (has_end && !truncated) parsed.message.assign(text.data(), a);
  if (has_blank) parsed.header.assign(text.data(), b);
  if (has_end && has_blank && !truncated && a > b) {
    body.append(text.data() + body_from, a + 2 - body_from);  // through the CR LF before "."
  } else {
    body.clear();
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
      std::string value(text.substr(value_begin, line.end - value_begin));
      while (pos < text.size() && IsBlank(text[pos])) {
        Line more = LineAt(text, pos);
        value.append(text.data() + more.begin, more.end - more.begin);
        pos = more.next;
      }
      size_t start = 0;
      while (start < value.size() && IsBlank(value[start])) ++start;
      wanted[i].value->assign(value, start, std::string::npos);
      break;
    }
  }
}

}  // namespace qvmail
