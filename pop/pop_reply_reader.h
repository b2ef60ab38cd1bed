// Reads POP3 replies out of a stream of received bytes, one reply at a time, without holding
// them: the status line is kept (up to kStatusLineCap), the lines of a multi-line reply are
// handed on as they arrive, with the dot-stuffing removed and the terminating line left out.
// Bytes past a reply's end are not consumed, so replies sent back to back (pipelining) are
// split exactly where each ends, however the stream was cut into chunks. Pure: fed bytes.
#ifndef QVMAIL_POP_POP_REPLY_READER_H_
#define QVMAIL_POP_POP_REPLY_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/byte_sink.h"

namespace qvmail {

class PopReplyReader {
 public:
  // A status line longer than this is cut; its end is still found.
  static constexpr size_t kStatusLineCap = 4096;

  // `multi_line`: a "+OK" status line opens lines ending with the line "." (RETR, TOP, UIDL
  // and LIST without a number); otherwise the status line is the whole reply. The message
  // lines go to `lines` (may be null: dropped). A status line that is not "+OK" ends the reply.
  void Reset(bool multi_line, ByteSink* lines);

  // Consumes the bytes of `data` that belong to the current reply and returns their count:
  // all of them until the reply's end, none once it is complete.
  size_t Feed(std::string_view data);

  bool complete() const { return state_ == State::kDone; }
  bool status_complete() const { return state_ != State::kStatus; }
  // The status line without its line end (cut at kStatusLineCap).
  const std::string& status_line() const { return status_; }
  bool positive() const { return status_.compare(0, 3, "+OK") == 0; }
  // The bytes handed to the sink so far, and whether a write to it failed.
  uint64_t delivered() const { return delivered_; }
  bool sink_failed() const { return sink_failed_; }

 private:
  enum class State : uint8_t {
    kStatus,     // in the status line
    kLineStart,  // at the start of a message line
    kDot,        // after a dot that starts a line
    kDotCr,      // after a dot and CR that start a line
    kInLine,     // inside a message line
    kDone,
  };
  void Emit(const char* data, size_t size);

  State state_ = State::kDone;
  bool multi_line_ = false;
  ByteSink* lines_ = nullptr;
  std::string status_;
  uint64_t delivered_ = 0;
  bool sink_failed_ = false;
};

}  // namespace qvmail

#endif  // QVMAIL_POP_POP_REPLY_READER_H_
