#include "smtp/smtp_text.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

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

std::string NormalizeLineEnds(const std::string& text) {
  std::string result;
  result.reserve(text.size() + text.size() / 64);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      result += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      result += "\r\n";
    } else {
      result += c;
    }
  }
  return result;
}

std::string AddDotStuffing(const std::string& text) {
  static const std::string kLineDot = "\r\n.";
  std::string result;
  result.reserve(text.size() + text.size() / 64);
  size_t from = 0;
  for (size_t hit = text.find(kLineDot); hit != std::string::npos;
       hit = text.find(kLineDot, from)) {
    const size_t after = hit + kLineDot.size();
    result.append(text, from, after - from);
    result += '.';
    from = after;
  }
  result.append(text, from, std::string::npos);
  return result;
}

std::string ComposeMessage(const MessageFields& fields) {
  std::string text;
  text.reserve(fields.body.size() + 256);
  text += "To: " + fields.recipient + "\r\n";
  if (!fields.cc.empty()) text += "CC: " + fields.cc + "\r\n";
  text += "From: " + fields.sender + "\r\n";
  text += "Date: " + fields.date + "\r\n";
  text += "Subject: " + fields.subject + "\r\n";
  text += "X-Mailer: " + fields.x_mailer + "\r\n";
  text += "\r\n";
  text += fields.body;
  text += "\r\n";
  // A bare CR or LF would reach the server as a line end of its own interpretation; sending
  // every line end as CR LF keeps the text and the dot-stuffing in one reading.
  return AddDotStuffing(NormalizeLineEnds(text));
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

}  // namespace qvmail
