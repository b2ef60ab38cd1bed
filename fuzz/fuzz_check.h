// What the fuzz targets share: a check that stops the run with a message (libFuzzer then keeps
// the input as a crash), and the cutting of one input into pieces.
#ifndef QVMAIL_FUZZ_FUZZ_CHECK_H_
#define QVMAIL_FUZZ_FUZZ_CHECK_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define QV_FUZZ_CHECK(condition)                                                         \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace qvmail {
namespace fuzz {

// Cuts `text` into consecutive pieces, the way a stream may arrive in reads of any size. The
// cuts follow from the text itself (a hash seeds them), so every mutation of an input is also a
// new cutting, and each input replays the same one. `style` picks the sizes: 0 whole, 1 single
// bytes, otherwise mostly small pieces with an empty or a long one now and then.
inline std::vector<std::string_view> Chunks(std::string_view text, unsigned style) {
  std::vector<std::string_view> pieces;
  if (style == 0) {
    pieces.push_back(text);
    return pieces;
  }
  uint64_t state = 14695981039346656037u;  // FNV-1a of the text, then xorshift
  for (char c : text) state = (state ^ static_cast<uint8_t>(c)) * 1099511628211u;
  state ^= style;
  if (state == 0) state = 1;  // xorshift would stay at 0
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  size_t at = 0;
  while (at < text.size()) {
    size_t size = 1;
    if (style != 1) {
      const uint64_t r = next();
      switch (r % 8) {
        case 0:
          size = 0;
          break;
        case 1:
          size = static_cast<size_t>((r >> 8) % 4096);
          break;
        default:
          size = 1 + static_cast<size_t>((r >> 8) % 16);
      }
    }
    size = std::min(size, text.size() - at);
    pieces.push_back(text.substr(at, size));
    at += size;
  }
  return pieces;
}

}  // namespace fuzz
}  // namespace qvmail

#endif  // QVMAIL_FUZZ_FUZZ_CHECK_H_
