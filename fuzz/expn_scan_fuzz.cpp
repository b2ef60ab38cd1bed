// The list-expansion scan against a plain formulation (every line that starts with "250" and a
// '-' or blank gives the rest of the line, without the CR of its CR LF), and the scan of a
// reply as it arrives, cut anywhere and with a small line cap, against the whole-text one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "smtp/smtp_text.h"

namespace {

std::vector<std::string> PlainEntries(const std::string& reply) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < reply.size()) {
    const size_t lf = reply.find('\n', start);
    std::string line =
        reply.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (line.size() >= 4 && line.compare(0, 3, "250") == 0 && (line[3] == '-' || line[3] == ' ')) {
      std::string entry = line.substr(4);
      if (lf != std::string::npos && !entry.empty() && entry.back() == '\r') entry.pop_back();
      entries.push_back(entry);
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return entries;
}

// The longest line of `reply`, its line end not counted.
size_t LongestLine(const std::string& reply) {
  size_t longest = 0, start = 0;
  for (size_t lf = reply.find('\n'); lf != std::string::npos; lf = reply.find('\n', start)) {
    longest = std::max(longest, lf - start);
    start = lf + 1;
  }
  return std::max(longest, reply.size() - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> whole = qvmail::ParseExpnEntries(reply);
  QV_FUZZ_CHECK(whole == PlainEntries(reply));

  const size_t cap = 5 + data[0] % 64;
  qvmail::ExpnScanner scanner(cap);
  std::vector<std::string> entries;
  for (std::string_view piece : qvmail::fuzz::Chunks(reply, data[0] / 64 + 1)) {
    scanner.Feed(piece, &entries);
  }
  QV_FUZZ_CHECK(scanner.overflowed() == (LongestLine(reply) >= cap));
  QV_FUZZ_CHECK(scanner.reply_code() == qvmail::ParseReplyCode(reply));
  // Only complete lines give entries (the whole-text scan also takes a last line without its
  // line feed); before an overflow they are those of the whole text, in order.
  const bool ends_line = !reply.empty() && reply.back() == '\n';
  if (!scanner.overflowed() && ends_line) QV_FUZZ_CHECK(entries == whole);
  QV_FUZZ_CHECK(entries.size() <= whole.size());
  for (size_t i = 0; i < entries.size(); ++i) QV_FUZZ_CHECK(entries[i] == whole[i]);
  return 0;
}
