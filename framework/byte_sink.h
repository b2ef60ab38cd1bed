// A destination for a stream of bytes: a message being stored, a file being written.
#ifndef QVMAIL_FRAMEWORK_BYTE_SINK_H_
#define QVMAIL_FRAMEWORK_BYTE_SINK_H_

#include <cstddef>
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

#endif  // QVMAIL_FRAMEWORK_BYTE_SINK_H_
