// Dot-stuffing both ways and the composed DATA text: stuffing then unstuffing gives the text
// back; the one-pass composition equals normalizing the line ends and then stuffing.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pop/pop_text.h"
#include "smtp/smtp_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvmail;
  const std::string all(reinterpret_cast<const char*>(data), size);
  const std::string stuffed = AddDotStuffing(all);
  QV_FUZZ_CHECK(RemoveDotStuffing(stuffed) == all);

  // Normalized text has CR LF line ends only, and normalizing again changes nothing.
  const std::string normal = NormalizeLineEnds(all);
  for (size_t i = 0; i < normal.size(); ++i) {
    if (normal[i] == '\r') QV_FUZZ_CHECK(i + 1 < normal.size() && normal[i + 1] == '\n');
    if (normal[i] == '\n') QV_FUZZ_CHECK(i > 0 && normal[i - 1] == '\r');
  }
  QV_FUZZ_CHECK(NormalizeLineEnds(normal) == normal);

  FuzzedDataProvider provider(data, size);
  const size_t piece = provider.ConsumeIntegralInRange<size_t>(1, 600);
  const size_t cut = provider.ConsumeIntegralInRange<size_t>(0, size);
  MessageFields fields;
  fields.recipient = provider.ConsumeRandomLengthString(256);
  fields.cc = provider.ConsumeRandomLengthString(256);
  fields.sender = provider.ConsumeRandomLengthString(256);
  fields.date = provider.ConsumeRandomLengthString(64);
  fields.subject = provider.ConsumeRandomLengthString(256);
  fields.x_mailer = provider.ConsumeRandomLengthString(64);
  fields.body = provider.ConsumeRemainingBytesAsString();
  std::string plain = "To: " + fields.recipient + "\r\n";
  if (!fields.cc.empty()) plain += "CC: " + fields.cc + "\r\n";
  plain += "From: " + fields.sender + "\r\nDate: " + fields.date +
           "\r\nSubject: " + fields.subject + "\r\nX-Mailer: " + fields.x_mailer + "\r\n\r\n" +
           fields.body + "\r\n";
  const std::string composed = ComposeMessage(fields);
  QV_FUZZ_CHECK(composed == AddDotStuffing(NormalizeLineEnds(plain)));
  // The reusing form writes the same text over an earlier one.
  std::string reused = stuffed;
  ComposeMessage(MessageFieldsView{fields.recipient, fields.cc, fields.sender, fields.date,
                                   fields.subject, fields.x_mailer, fields.body},
                 &reused);
  QV_FUZZ_CHECK(reused == composed);

  // Streamed in pieces, the body cut in two anywhere: the pieces joined are the same text.
  std::string joined;
  DataPieceWriter writer(piece, [&](std::string_view p) {
    QV_FUZZ_CHECK(p.size() == piece);
    joined.append(p.data(), p.size());
    return true;
  });
  const MessageFieldsView view{fields.recipient, fields.cc,      fields.sender, fields.date,
                               fields.subject,   fields.x_mailer, fields.body};
  const std::string_view body = fields.body;
  writer.Append(MessageHeaderText(view));
  writer.Append(body.substr(0, std::min(cut, body.size())));
  writer.Append(body.substr(std::min(cut, body.size())));
  writer.Append("\r\n");
  joined.append(writer.rest().data(), writer.rest().size());
  QV_FUZZ_CHECK(joined == composed);
  return 0;
}
