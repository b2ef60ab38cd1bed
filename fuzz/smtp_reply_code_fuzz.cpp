// SMTP reply codes against a plain formulation: the last line's first three characters read
// as the C library's atoi reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "smtp/smtp_text.h"

namespace {

int32_t PlainReplyCode(std::string reply) {
  if (reply.size() < 4 || reply.back() != '\n') return -1;
  reply.pop_back();
  if (!reply.empty() && reply.back() == '\r') reply.pop_back();
  const size_t lf = reply.rfind('\n');
  const std::string last = lf == std::string::npos ? reply : reply.substr(lf + 1);
  if (last.empty()) return -1;
  const int32_t code = std::atoi(last.substr(0, 3).c_str());  // stops at a NUL as at a letter
  return code == 0 ? -1 : code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const int32_t code = qvmail::ParseReplyCode(reply);
  QV_FUZZ_CHECK(code == PlainReplyCode(reply));
  QV_FUZZ_CHECK(code == -1 || (code >= -99 && code <= 999 && code != 0));
  return 0;
}
