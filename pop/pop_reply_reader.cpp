#include "pop/pop_reply_reader.h"

#include <algorithm>
#include <cstring>

namespace qvmail {

void PopReplyReader::Reset(bool multi_line, ByteSink* lines) {
  state_ = State::kStatus;
  multi_line_ = multi_line;
  lines_ = lines;
  status_.clear();
  delivered_ = 0;
  sink_failed_ = false;
}

void PopReplyReader::Emit(const char* data, size_t size) {
  if (size == 0) return;
  delivered_ += size;
  if (lines_ != nullptr && !sink_failed_ && !lines_->Write(data, size)) sink_failed_ = true;
}

size_t PopReplyReader::Feed(std::string_view data) {
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p < end && state_ != State::kDone) {
    switch (state_) {
      case State::kStatus: {
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
        const char* stop = lf == nullptr ? end : static_cast<const char*>(lf);
        if (status_.size() < kStatusLineCap) {
          status_.append(
              p, std::min<size_t>(static_cast<size_t>(stop - p), kStatusLineCap - status_.size()));
        }
        if (lf == nullptr) {
          p = end;
          break;
        }
        p = stop + 1;
        if (!status_.empty() && status_.back() == '\r') status_.pop_back();
        state_ = multi_line_ && positive() ? State::kLineStart : State::kDone;
        break;
      }
      case State::kLineStart:
        if (*p == '.') {
          state_ = State::kDot;
          ++p;
        } else {
          state_ = State::kInLine;
        }
        break;
      case State::kDot:
        if (*p == '\n') {
          state_ = State::kDone;  // ".\n" from a server that ends lines with LF alone
          ++p;
        } else if (*p == '\r') {
          state_ = State::kDotCr;
          ++p;
        } else {
          state_ = State::kInLine;  // a stuffed line: its first dot goes
        }
        break;
      case State::kDotCr:
        if (*p == '\n') {
          state_ = State::kDone;
          ++p;
        } else {
          Emit("\r", 1);  // a line "." CR and more: the dot was stuffing
          state_ = State::kInLine;
        }
        break;
      case State::kInLine: {
        // The lines that follow one another without a leading dot go out as one piece: only a
        // dot at a line's start (stuffing or the terminating line) interrupts the bytes.
        const char* const start = p;
        for (;;) {
          const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
          if (lf == nullptr) {
            p = end;
            break;
          }
          p = static_cast<const char*>(lf) + 1;
          if (p == end || *p == '.') {
            state_ = State::kLineStart;
            break;
          }
        }
        Emit(start, static_cast<size_t>(p - start));
        break;
      }
      case State::kDone:
        break;
    }
  }
  return static_cast<size_t>(p - data.data());
}

}  // namespace qvmail
