// Address cleaning and list splitting: whatever the text, the pieces put back together are the
// list, and a cleaned address is a piece of the text it came from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "smtp/smtp_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string list(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> addresses = qvmail::SplitAddressList(list);
  QV_FUZZ_CHECK(list.empty() == addresses.empty());
  std::string joined;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) joined += ',';
    joined += addresses[i];
    // Several entries only when there are commas to split at, and none left inside them.
    if (addresses.size() > 1) QV_FUZZ_CHECK(addresses[i].find(',') == std::string::npos);
  }
  QV_FUZZ_CHECK(joined == list);
  for (const std::string& address : addresses) {
    const std::string clean = qvmail::CleanAddress(address);
    QV_FUZZ_CHECK(address.find(clean) != std::string::npos);
    QV_FUZZ_CHECK(clean.size() <= address.size());
  }
  return 0;
}
