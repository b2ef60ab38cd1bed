// The MIME codecs: base64, quoted-printable and encoded words decode whatever they get into text
// of bounded size (well-formed UTF-8 where promised), and give back what they encoded.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "mime/codec.h"
#include "mime/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvmail::mime;
  const std::string all(reinterpret_cast<const char*>(data), size);

  // Decoders of outside text.
  QV_FUZZ_CHECK(DecodeBase64(all).size() <= all.size() / 4 * 3 + 2);
  QV_FUZZ_CHECK(DecodeQuotedPrintable(all).size() <= all.size());
  QV_FUZZ_CHECK(IsUtf8(DecodeHeaderText(all)));
  const FieldParameters p = ParseFieldParameters(all);
  for (const auto& [name, value] : p.parameters) QV_FUZZ_CHECK(IsUtf8(value));
  for (const Charset c : {Charset::kUsAscii, Charset::kUtf8, Charset::kLatin1, Charset::kLatin9,
                          Charset::kWindows1252}) {
    std::string text;
    QV_FUZZ_CHECK(AppendAsUtf8(all, c, &text));
    QV_FUZZ_CHECK(IsUtf8(text));
  }

  // Encoders: their text decodes to the data.
  QV_FUZZ_CHECK(DecodeBase64(EncodeBase64(all)) == all);
  const std::string qp = EncodeQuotedPrintable(all);
  QV_FUZZ_CHECK(IsAscii(qp));
  QV_FUZZ_CHECK(DecodeQuotedPrintable(qp) == all);
  std::string utf8;
  AppendAsUtf8(all, Charset::kUtf8, &utf8);
  if (IsAscii(utf8)) {
    QV_FUZZ_CHECK(EncodeHeaderText(utf8) == utf8);
  } else {
    QV_FUZZ_CHECK(DecodeHeaderText(EncodeHeaderText(utf8)) == utf8);
  }

  FuzzedDataProvider provider(data, size);
  const std::string name = "x" + provider.ConsumeRandomLengthString(16);
  std::string value;
  AppendAsUtf8(provider.ConsumeRemainingBytesAsString(), Charset::kUtf8, &value);
  std::string field = "a/b";
  AppendParameter("name", value, &field);
  const FieldParameters read = ParseFieldParameters(UnfoldHeaderValue(field));
  QV_FUZZ_CHECK(read.Find("name") != nullptr);
  // Control characters other than tab are not kept by a quoted value.
  bool plain = true;
  for (const char c : value) plain = plain && static_cast<unsigned char>(c) >= 32 && c != 127;
  if (plain) QV_FUZZ_CHECK(*read.Find("name") == value);
  return 0;
}
