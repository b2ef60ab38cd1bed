// Messages read as MIME: any bytes give parts that lie inside the message, decoded text that is
// UTF-8 and safe file names; a composed message reads back as its text and attachments.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "mime/codec.h"
#include "mime/entity.h"
#include "mime/file_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvmail::mime;
  const std::string all(reinterpret_cast<const char*>(data), size);
  const char* const begin = all.data();
  const char* const end = begin + all.size();
  int leaves = 0;
  ForEachLeaf(all, [&](const Entity& e) {
    ++leaves;
    QV_FUZZ_CHECK(e.depth <= kMaxNesting);
    QV_FUZZ_CHECK(e.body.empty() ||
                  (e.body.data() >= begin && e.body.data() + e.body.size() <= end));
    QV_FUZZ_CHECK(IsUtf8(DecodeText(e)));
    QV_FUZZ_CHECK(IsUtf8(e.file_name));
    const std::string safe = SafeFileName(e.file_name);
    QV_FUZZ_CHECK(!safe.empty() && safe.size() <= 201 && IsUtf8(safe));
    QV_FUZZ_CHECK(safe.find_first_of("/\\:*?\"<>|") == std::string::npos);
    QV_FUZZ_CHECK(safe != "." && safe != ".." && safe.front() != '.' && safe.back() != '.');
  });
  QV_FUZZ_CHECK(leaves >= 1);

  // Compose and read back.
  FuzzedDataProvider provider(data, size);
  std::string text = provider.ConsumeRandomLengthString(512);
  // The body is text with CR LF line ends, as the SMTP control hands it over.
  std::string crlf;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      crlf += "\r\n";
    } else {
      crlf += text[i];
    }
  }
  std::vector<std::string> names, contents;
  const int count = provider.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < count; ++i) {
    std::string name;
    AppendAsUtf8(provider.ConsumeRandomLengthString(40), Charset::kUtf8, &name);
    names.push_back(name);
    contents.push_back(provider.ConsumeRandomLengthString(600));
  }
  BodyParts parts;
  parts.text = crlf;
  parts.charset = "utf-8";
  parts.eight_bit_allowed = provider.ConsumeBool();
  parts.random = provider.ConsumeIntegral<uint64_t>();
  for (int i = 0; i < count; ++i) parts.attachments.push_back({names[i], contents[i]});
  std::string message = "Subject: s\r\n";
  AppendMimeBody(parts, &message);
  bool seen_text = false;
  size_t index = 0;
  ForEachLeaf(message, [&](const Entity& e) {
    if (!seen_text) {
      seen_text = true;
      QV_FUZZ_CHECK(DecodeBody(e) == crlf);
      return;
    }
    QV_FUZZ_CHECK(index < contents.size());
    QV_FUZZ_CHECK(DecodeBody(e) == contents[index]);
    QV_FUZZ_CHECK(e.disposition.value == "attachment");
    ++index;
  });
  QV_FUZZ_CHECK(seen_text && index == contents.size());
  return 0;
}
