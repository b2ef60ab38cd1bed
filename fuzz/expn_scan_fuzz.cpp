// The list-expansion scan against a plain formulation: every line that starts with "250" and
// a '-' or blank gives the rest of the line, without the CR of its CR LF.
#include <cstddef>
#include <cstdint>
#include <string>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  QV_FUZZ_CHECK(qvmail::ParseExpnEntries(reply) == PlainEntries(reply));
  return 0;
}
