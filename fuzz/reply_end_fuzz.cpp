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

// Whether `received` (all the bytes so far, a piece having just ended) completes the reply.
bool Complete(ReplyShape shape, std::string_view received) {
  switch (shape) {
    case ReplyShape::kQuiet:
      return false;
    case ReplyShape::kPopLine:
      return received.find('\n') != kNever;
    case ReplyShape::kPopMulti: {
      const size_t lf = received.find('\n');
      if (lf == kNever) return false;
      if (received.substr(0, 3) != "+OK" || lf < 3) return true;  // one line
      // Only the last bytes received are looked at: the server sends nothing after the end.
      // A bare-LF terminator ends only the reply of a server whose status line is bare-LF.
      if (lf > 0 && received[lf - 1] == '\r') return EndsWith(received, "\r\n.\r\n");
      return EndsWith(received, "\n.\r\n") || EndsWith(received, "\n.\n");
    }
    case ReplyShape::kSmtp:
      return SmtpEnd(received) != kNever;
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
    const bool expected = Complete(shape, text.substr(0, received));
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
