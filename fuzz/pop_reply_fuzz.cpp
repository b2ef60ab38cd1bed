// The POP3 reply reader and the UIDL entry parser, on any bytes. The first byte picks the shape
// (one line or lines) and a cutting; the rest is the stream. Wherever the stream is cut, the
// reader ends at the same byte with the same status line and hands on the same bytes, never
// more than it consumed; and every entry the UIDL parser accepts reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pop/pop_reply_reader.h"
#include "pop/pop_text.h"

namespace {

struct Read {
  size_t consumed = 0;
  bool complete = false;
  std::string status, lines;
};

Read ReadAll(std::string_view stream, bool multi_line, unsigned style) {
  qvmail::PopReplyReader reader;
  qvmail::StringSink sink;
  reader.Reset(multi_line, &sink);
  Read r;
  for (std::string_view piece : qvmail::fuzz::Chunks(stream, style)) {
    const size_t used = reader.Feed(piece);
    QV_FUZZ_CHECK(used <= piece.size());
    r.consumed += used;
    if (used < piece.size()) {
      QV_FUZZ_CHECK(reader.complete());
      break;
    }
  }
  QV_FUZZ_CHECK(reader.Feed("more") == 0 || !reader.complete());
  QV_FUZZ_CHECK(sink.text.size() == reader.delivered());
  QV_FUZZ_CHECK(sink.text.size() <= r.consumed);
  QV_FUZZ_CHECK(reader.status_line().size() <= qvmail::PopReplyReader::kStatusLineCap);
  r.complete = reader.complete();
  r.status = reader.status_line();
  r.lines = sink.text;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool multi_line = (data[0] & 1) != 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Read whole = ReadAll(stream, multi_line, 0);
  const Read cut = ReadAll(stream, multi_line, 2 + (data[0] >> 1));
  const Read bytes = ReadAll(stream, multi_line, 1);
  for (const Read* other : {&cut, &bytes}) {
    QV_FUZZ_CHECK(other->consumed == whole.consumed);
    QV_FUZZ_CHECK(other->complete == whole.complete);
    QV_FUZZ_CHECK(other->status == whole.status);
    QV_FUZZ_CHECK(other->lines == whole.lines);
  }
  // A one-line reply hands on nothing; a complete one ends at a line feed.
  if (!multi_line) QV_FUZZ_CHECK(whole.lines.empty());
  if (whole.complete) QV_FUZZ_CHECK(stream[whole.consumed - 1] == '\n');

  // UIDL entries: what is accepted prints and parses back to itself.
  for (const std::string& line : qvmail::SplitListing(stream)) {
    QV_FUZZ_CHECK(line.find('\n') == std::string::npos);
    int32_t number = 0;
    std::string id;
    if (!qvmail::ParseUidlEntry(line, &number, &id)) continue;
    QV_FUZZ_CHECK(number >= 0 && !id.empty());
    int32_t again_number = 0;
    std::string again_id;
    QV_FUZZ_CHECK(
        qvmail::ParseUidlEntry(std::to_string(number) + " " + id, &again_number, &again_id));
    QV_FUZZ_CHECK(again_number == number && again_id == id);
  }
  return 0;
}
