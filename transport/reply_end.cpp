#include "transport/reply_end.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qvmail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void ReplyEndScanner::Reset(ReplyShape shape) {
  shape_ = shape;
  complete_ = false;
  first_line_ = true;
  bare_lf_ = false;
  last_ = '\0';
  line_length_ = 0;
  tail_length_ = 0;
}

bool ReplyEndScanner::Feed(const char* data, size_t size) {
  if (complete_ || size == 0) return complete_;
  switch (shape_) {
    case ReplyShape::kQuiet:
      break;
    case ReplyShape::kPopLine:
      complete_ = std::memchr(data, '\n', size) != nullptr;
      break;
    case ReplyShape::kPopMulti:
      FeedPopMulti(data, size);
      break;
    case ReplyShape::kSmtp:
      FeedSmtp(data, size);
      break;
  }
  return complete_;
}

void ReplyEndScanner::FeedPopMulti(const char* data, size_t size) {
  if (size >= sizeof tail_) {
    std::memcpy(tail_, data + size - sizeof tail_, sizeof tail_);
    tail_length_ = sizeof tail_;
  } else {
    const size_t keep = std::min<size_t>(tail_length_, sizeof tail_ - size);
    std::memmove(tail_, tail_ + tail_length_ - keep, keep);
    std::memcpy(tail_ + keep, data, size);
    tail_length_ = static_cast<uint8_t>(keep + size);
  }
  if (first_line_) {
    // The status line decides: "+OK" opens a multi-line reply, anything else is one line.
    const char* p = data;
    const char* const end = data + size;
    while (p < end && *p != '\n') {
      if (line_length_ < 3) head_[line_length_++] = *p;
      last_ = *p++;
    }
    if (p == end) return;
    first_line_ = false;
    bare_lf_ = last_ != '\r';
    if (line_length_ < 3 || std::memcmp(head_, "+OK", 3) != 0) {
      complete_ = true;
      return;
    }
  }
  // The terminating line as the last bytes so far, its line end and the one before it (the
  // status line's at the earliest) in the status line's form.
  const std::string_view last(tail_, tail_length_);
  const auto ends_with = [&last](std::string_view end) {
    return last.size() >= end.size() && last.substr(last.size() - end.size()) == end;
  };
  complete_ = bare_lf_ ? ends_with("\n.\r\n") || ends_with("\n.\n") : ends_with("\r\n.\r\n");
}

void ReplyEndScanner::FeedSmtp(const char* data, size_t size) {
  const char* p = data;
  const char* const end = data + size;
  while (p < end) {
    // The first four bytes of a line tell whether it is the last one; the rest is skipped.
    while (p < end && line_length_ < 4 && *p != '\n') head_[line_length_++] = *p++;
    if (p == end) return;
    if (*p != '\n') {
      const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
      line_length_ = 5;  // longer than a bare code
      if (lf == nullptr) return;
      p = static_cast<const char*>(lf);
    }
    // *p ends a line of line_length_ bytes (5: five or more).
    const bool code =
        line_length_ >= 3 && IsDigit(head_[0]) && IsDigit(head_[1]) && IsDigit(head_[2]);
    const bool last =
        code && (line_length_ == 3 || head_[3] == ' ' || (line_length_ == 4 && head_[3] == '\r'));
    line_length_ = 0;
    ++p;
    if (last) {
      complete_ = true;
      return;
    }
  }
}

}  // namespace qvmail
