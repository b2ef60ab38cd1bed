// Message parsing of a retrieved message against a plain formulation of its splits (Message,
// MessageHeader, MessageBody by the first terminator and the first empty line, dot-stuffing
// removed afterwards), and the reusing form against a fresh parse.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pop/pop_text.h"

namespace {

using qvmail::ParsedMessage;

// Everything but the header fields, by whole-text searches.
void CheckSplits(std::string_view text, bool truncated, const ParsedMessage& parsed) {
  constexpr size_t npos = std::string_view::npos;
  const size_t end = text.find("\r\n.\r\n");
  const size_t blank = text.find("\r\n\r\n");
  const bool has_end = end != npos && end > 0;  // a match at 0 counts as none
  const bool has_blank = blank != npos && blank > 0;
  const std::string message(has_end && !truncated ? text.substr(0, end) : std::string_view());
  const std::string header(has_blank ? text.substr(0, blank) : std::string_view());
  std::string body;
  if (has_end && has_blank && !truncated && end > blank) {
    body = qvmail::RemoveDotStuffing(text.substr(blank + 2, end + 2 - (blank + 2)));
  }
  QV_FUZZ_CHECK(parsed.message == message);
  QV_FUZZ_CHECK(parsed.header == header);
  QV_FUZZ_CHECK(parsed.body == body);
}

// Dot-stuffing removal, one "\r\n.." at a time from the left.
std::string PlainRemoveDotStuffing(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text.substr(i, 4) == "\r\n..") {
      out += "\n.";
      i += 3;
    }
  }
  return out;
}

bool SameFields(const ParsedMessage& a, const ParsedMessage& b) {
  return a.message == b.message && a.header == b.header && a.body == b.body &&
         a.sender == b.sender && a.date == b.date && a.subject == b.subject;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool truncated = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const ParsedMessage parsed = qvmail::ParseMessage(text, truncated);
  CheckSplits(text, truncated, parsed);
  QV_FUZZ_CHECK(qvmail::RemoveDotStuffing(text) == PlainRemoveDotStuffing(text));
  // A field value is one line: unfolding leaves no line break in it.
  for (const std::string* field : {&parsed.sender, &parsed.date, &parsed.subject}) {
    QV_FUZZ_CHECK(field->find('\n') == std::string::npos);
  }

  // Parsing into strings that hold an earlier message gives the same result.
  ParsedMessage reused = qvmail::ParseMessage(text.substr(text.size() / 2), !truncated);
  qvmail::ParseMessage(text, truncated, &reused);
  QV_FUZZ_CHECK(SameFields(parsed, reused));

  // The STAT count and the reply judgement take any text.
  const std::string line(text);
  qvmail::ParseMessageCount(line);
  QV_FUZZ_CHECK(qvmail::IsPositiveReply(line) == (line.compare(0, 3, "+OK") == 0));
  return 0;
}
