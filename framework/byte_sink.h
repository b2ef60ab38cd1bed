// A destination for a stream of bytes (a message being stored, a file being written), and a
// source of one that can be read again from its start (a file being sent).
#ifndef QVMAIL_FRAMEWORK_BYTE_SINK_H_
#define QVMAIL_FRAMEWORK_BYTE_SINK_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvmail {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all `size` bytes. False when they could not be kept: the stream is then broken and
  // the writer says so when it is finished; later writes may be ignored.
  virtual bool Write(const char* data, size_t size) = 0;
};

// A sink that keeps everything in a string: short replies, tests.
class StringSink : public ByteSink {
 public:
  bool Write(const char* data, size_t size) override {
    text.append(data, size);
    return true;
  }
  std::string text;
};

}  // namespace qvmail

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Back to the first byte; false when the source cannot be read again.
  virtual bool Rewind() = 0;
  // Up to `size` bytes into `buffer`: their count, 0 at the end, -1 when the rest cannot be
  // had (the stream is then broken).
  virtual int64_t Read(char* buffer, size_t size) = 0;
};

#endif  // QVMAIL_FRAMEWORK_BYTE_SINK_H_
