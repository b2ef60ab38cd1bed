// The reply-end scanner, fed one reply cut into pieces, against a plain formulation over the
// whole text: after each piece the reply is complete exactly when the text received so far
// completes it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "transport/reply_end.h"

namespace qvmail {
namespace {

constexpr size_t kNever = std::string_view::npos;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Where an SMTP reply ends in `text`: after the first line that is a three-digit code alone or
// followed by a blank (its CR LF or bare LF included); kNever without one.
size_t SmtpEnd(std::string_view text) {
  size_t line = 0;
  for (size_t lf = text.find('\n'); lf != kNever; line = lf + 1, lf = text.find('\n', line)) {
    std::string_view l = text.substr(line, lf - line);
    if (!l.empty() && l.back() == '\r' && l.size() == 4) l.remove_suffix(1);
    const bool code = l.size() >= 3 && IsDigit(l[0]) && IsDigit(l[1]) && IsDigit(l[2]);
    if (code && (l.size() == 3 || l[3] == ' ')) return lf + 1;
  }
  return kNever;
}

// Whether the first `received` bytes of `text` (a piece having just ended there) complete the
// reply. `first_lf` and `smtp_end` are the whole text's first line feed and SMTP end.
bool Complete(ReplyShape shape, std::string_view text, size_t received, size_t first_lf,
              size_t smtp_end) {
  const std::string_view got = text.substr(0, received);
  switch (shape) {
    case ReplyShape::kQuiet:
      return false;
    case ReplyShape::kPopLine:
      return first_lf < received;
    case ReplyShape::kPopMulti:
      if (first_lf >= received) return false;
      if (text.substr(0, 3) != "+OK" || first_lf < 3) return true;  // one line
      // Only the last bytes received are looked at: the server sends nothing after the end.
      // A bare-LF terminator ends only the reply of a server whose status line is bare-LF.
      if (first_lf > 0 && text[first_lf - 1] == '\r') return EndsWith(got, "\r\n.\r\n");
      return EndsWith(got, "\n.\r\n") || EndsWith(got, "\n.\n");
    case ReplyShape::kSmtp:
      return smtp_end <= received;
  }
  return false;
}

}  // namespace
}  // namespace qvmail

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvmail;
  if (size < 1) return 0;
  const ReplyShape shape = static_cast<ReplyShape>(data[0] % 4);
  const unsigned style = data[0] / 4;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  ReplyEndScanner scanner;
  scanner.Reset(shape);
  const size_t first_lf = text.find('\n');
  const size_t smtp_end = SmtpEnd(text);
  size_t received = 0;
  bool done = false;
  for (std::string_view piece : fuzz::Chunks(text, style)) {
    const bool complete = scanner.Feed(piece.data(), piece.size());
    QV_FUZZ_CHECK(complete == scanner.complete());
    if (done) {
      QV_FUZZ_CHECK(complete);  // stays complete until the next Reset
      continue;
    }
    received += piece.size();
    const bool expected = Complete(shape, text, received, first_lf, smtp_end);
    QV_FUZZ_CHECK(complete == expected);
    done = complete;
  }
  // Reset starts afresh: the same scanner agrees with a new one on the whole text.
  scanner.Reset(shape);
  ReplyEndScanner fresh;
  fresh.Reset(shape);
  QV_FUZZ_CHECK(scanner.Feed(text.data(), text.size()) == fresh.Feed(text.data(), text.size()));
  return 0;
}
