// mboxrd quoting: wherever the message is cut, the quoted text is the same, and removing one
// '>' from every line that reads ">...>From " gives the message back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "store/mail_store.h"

namespace {

std::string Quote(std::string_view message, unsigned style) {
  qvmail::StringSink sink;
  qvmail::store::MboxQuoter quoter(&sink);
  for (std::string_view piece : qvmail::fuzz::Chunks(message, style)) {
    QV_FUZZ_CHECK(quoter.Write(piece.data(), piece.size()));
  }
  QV_FUZZ_CHECK(quoter.Finish());
  QV_FUZZ_CHECK(sink.text.empty() || quoter.last_byte() == sink.text.back());
  return sink.text;
}

std::string Unquote(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + at, end - at);
    const size_t quotes = line.find_first_not_of('>');
    if (quotes != std::string_view::npos && quotes > 0 && line.substr(quotes, 5) == "From ") {
      line.remove_prefix(1);
    }
    out.append(line);
    at = end;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::string quoted = Quote(message, 0);
  QV_FUZZ_CHECK(Quote(message, 1) == quoted);
  QV_FUZZ_CHECK(Quote(message, 2 + static_cast<unsigned>(size % 7)) == quoted);
  QV_FUZZ_CHECK(Unquote(quoted) == message);
  // No line of the entry can be taken for the start of the next one.
  QV_FUZZ_CHECK(quoted.compare(0, 5, "From ") != 0);
  QV_FUZZ_CHECK(quoted.find("\nFrom ") == std::string::npos);
  return 0;
}
