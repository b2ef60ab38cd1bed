/*
 * Converts bytes to base64 or quoted-printable text and back, and text in a few 8-bit charsets to
 * UTF-8. Base64 goes through a raw pointer into a string first resized to a sufficient bound and
 * then cut to what was written, while the other conversions grow the string by appending. Checking
 * UTF-8 and converting it share one sequence test, so text that passes the check is copied through
 * unchanged. No state survives a call, since the shared tables are constants. An input view must
 * not point into the output string, whose buffer may move while the input is still being read.
 */
#include "mime/codec.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace qvmail::mime {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Upper case because quoted-printable asks for it in what is written; HexValue reads both cases.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The value of each base64 character, 64 for "=", 0xFF for the others.
constexpr std::array<uint8_t, 256> MakeBase64Values() {
  std::array<uint8_t, 256> values{};
  for (auto& v : values) v = 0xFF;
  for (int i = 0; i < 64; ++i)
    values[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  values['='] = 64;
  return values;
}
// The values 64 and 0xFF both have a bit above the low six, so a single comparison with 64
// separates alphabet characters from all others, even after several values have been OR-ed
// together.
constexpr std::array<uint8_t, 256> kBase64Values = MakeBase64Values();

// Gives -1 for a character that is no hex digit; DecodeQuotedPrintable tests for that before it
// combines two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Changes A to Z only, whatever the locale, so charset names compare the same everywhere.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Puts the code point's bits into one to four bytes, six bits in each byte after the first: 0x20AC
// becomes E2 82 AC. Surrogates and values above U+10FFFF are not checked for; the callers here
// pass table entries, single bytes or U+FFFD, which are neither.
void AppendUtf8(uint32_t code_point, std::string* out) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// The length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  // C0 and C1 could only begin overlong forms, 80 to BF are continuation bytes, and F5 to FF would
  // lead past U+10FFFF, so all of these reach the last branch and count as malformed.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads of the following bytes: a sequence cut off by the end of the text is
  // malformed, and reading on would leave the view.
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Windows-1252's 0x80..0x9F; 0 where it defines nothing.
constexpr uint16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Latin-9 is Latin-1 with eight positions replaced, so every other byte is its own code point.
uint32_t Latin9CodePoint(uint8_t b) {
  switch (b) {
    case 0xA4:
      return 0x20AC;
    case 0xA6:
      return 0x0160;
    case 0xA8:
      return 0x0161;
    case 0xB4:
      return 0x017D;
    case 0xB8:
      return 0x017E;
    case 0xBC:
      return 0x0152;
    case 0xBD:
      return 0x0153;
    case 0xBE:
      return 0x0178;
    default:
      return b;
  }
}

}  // namespace

void AppendBase64(std::string_view data, size_t line_length, std::string* out) {
  if (data.empty()) return;
  const size_t groups = (data.size() + 2) / 3;
  const size_t groups_per_line = line_length == 0 ? groups : line_length / 4;
  // Rounds up, since a partly filled line needs its CR LF too. With 58 bytes and line_length 76
  // there are 20 groups, 19 to a line and so 2 lines, which makes 20 * 4 + 2 * 2 = 84 characters.
  const size_t lines = groups_per_line == 0 ? 1 : (groups + groups_per_line - 1) / groups_per_line;
  const size_t old_size = out->size();
  out->resize(old_size + groups * 4 + lines * 2);
  char* w = &(*out)[old_size];
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t* const end = p + data.size();
  // A line_length of 1 to 3 holds no whole group; everything then goes on one line, as for 0,
  // instead of the loop making no progress.
  const size_t per_line = groups_per_line == 0 ? groups : groups_per_line;
  while (p < end) {
    // One line of whole groups, then what is left of the data.
    const size_t line_bytes = per_line * 3;
    const uint8_t* line_end = static_cast<size_t>(end - p) > line_bytes ? p + line_bytes : end;
    // A full line takes a multiple of 3 bytes, so a remainder of one or two bytes can occur only
    // at the end of the data.
    const uint8_t* whole_end = p + (static_cast<size_t>(line_end - p) / 3) * 3;
    for (; p < whole_end; p += 3) {
      const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      w[0] = kBase64Alphabet[v >> 18];
      w[1] = kBase64Alphabet[(v >> 12) & 0x3F];
      w[2] = kBase64Alphabet[(v >> 6) & 0x3F];
      w[3] = kBase64Alphabet[v & 0x3F];
      w += 4;
    }
    if (p < line_end) {  // the last one or two bytes of the data
      const bool two = line_end - p == 2;
      // Missing bytes count as zero bits. The single byte 0x41 gives v = 0x410000, whose first two
      // six-bit values are both 16, so the output is "QQ==".
      const uint32_t v = (uint32_t{p[0]} << 16) | (two ? uint32_t{p[1]} << 8 : 0);
      w[0] = kBase64Alphabet[v >> 18];
      w[1] = kBase64Alphabet[(v >> 12) & 0x3F];
      w[2] = two ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
      w[3] = '=';
      w += 4;
      p = line_end;
    }
    *w++ = '\r';
    *w++ = '\n';
  }
  out->resize(static_cast<size_t>(w - out->data()));
}

std::string EncodeBase64(std::string_view data, size_t line_length) {
  std::string out;
  AppendBase64(data, line_length, &out);
  return out;
}

void AppendDecodedBase64(std::string_view text, std::string* out) {
  const size_t old_size = out->size();
  // Three bytes for each whole group and 3 spare ones, enough for the at most two bytes of an
  // incomplete group; the string is cut to the real length at the end.
  out->resize(old_size + text.size() / 4 * 3 + 3);
  char* w = &(*out)[old_size];
  uint32_t bits = 0;
  int count = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const end = p + text.size();
  while (p < end) {
    // Whole groups of four alphabet characters at a time, the common case of a line.
    if (count == 0) {
      while (end - p >= 4) {
        const uint32_t a = kBase64Values[p[0]], b = kBase64Values[p[1]], c = kBase64Values[p[2]],
                       d = kBase64Values[p[3]];
        // Any character outside the alphabet, "=" included, sends the group to the slow path below
        // with p still at its start. The fast loop runs only when count is 0, so no bits of a
        // begun group are lost.
        if ((a | b | c | d) >= 64) break;
        const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        w[0] = static_cast<char>(v >> 16);
        w[1] = static_cast<char>(v >> 8);
        w[2] = static_cast<char>(v);
        w += 3;
        p += 4;
      }
      if (p == end) break;
    }
    // Takes one character at a time until a group is complete, then the fast loop gets its turn
    // again. A line end inside a group is skipped without disturbing the bits gathered so far.
    const uint8_t v = kBase64Values[*p++];
    if (v == 64) break;
    if (v == 0xFF) continue;
    bits = (bits << 6) | v;
    if (++count == 4) {
      w[0] = static_cast<char>(bits >> 16);
      w[1] = static_cast<char>(bits >> 8);
      w[2] = static_cast<char>(bits);
      w += 3;
      bits = 0;
      count = 0;
    }
  }
  // Two characters carry 12 bits, of which the low 4 are filler; three carry 18 with 2 of filler.
  // "QQ" gives 16 * 64 + 16 = 1040, and 1040 >> 4 is 0x41. One leftover character has only 6 bits
  // and yields no byte.
  if (count == 2) {
    *w++ = static_cast<char>(bits >> 4);
  } else if (count == 3) {
    *w++ = static_cast<char>(bits >> 10);
    *w++ = static_cast<char>(bits >> 2);
  }
  out->resize(static_cast<size_t>(w - out->data()));
}

std::string DecodeBase64(std::string_view text) {
  std::string out;
  AppendDecodedBase64(text, &out);
  return out;
}

// Counts the leading alphabet characters and requires the rest to be "=". Line ends and blanks
// therefore make it false, although the decoder skips them; empty text is true.
bool IsStrictBase64(std::string_view text) {
  size_t data = 0;
  while (data < text.size() && kBase64Values[static_cast<uint8_t>(text[data])] < 64) ++data;
  size_t padding = text.size() - data;
  for (size_t i = data; i < text.size(); ++i) {
    if (text[i] != '=') return false;
  }
  // One character over whole groups holds too few bits for a byte. Of the rest, "QQ" and "QQ=="
  // pass, "QQ=" fails because it does not fill the group, and "====" fails because it has more
  // than two "=".
  if (data % 4 == 1) return false;
  if (padding == 0) return true;
  return (data + padding) % 4 == 0 && padding <= 2;
}

void AppendQuotedPrintable(std::string_view data, std::string* out) {
  constexpr size_t kMaxLine = 76;
  out->reserve(out->size() + data.size() + data.size() / 8 + 8);
  size_t column = 0;
  // Puts one piece (a byte or its =XX) on the line, breaking it first when it would not fit
  // with room for the soft break's "=".
  const auto put = [&](const char* piece, size_t length, bool line_end_follows) {
    // A piece that ends its line may fill column 76, but any other must leave a column for the "="
    // of a soft break. At column 73 a three-character escape fits before a line end and otherwise
    // moves to the next line.
    const size_t room = line_end_follows ? kMaxLine : kMaxLine - 1;
    if (column + length > room) {
      out->append("=\r\n");
      column = 0;
    }
    out->append(piece, length);
    column += length;
  };
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
      out->append("\r\n");
      column = 0;
      ++i;
      continue;
    }
    // The end of the data counts as a line end as well, so a final blank is written as =20 or =09
    // and cannot be lost as trailing white space.
    const bool at_line_end =
        i + 1 == data.size() || (data[i + 1] == '\r' && i + 2 < data.size() && data[i + 2] == '\n');
    const auto u = static_cast<uint8_t>(c);
    // A CR or LF that is not part of a CR LF pair is not literal and comes out as =0D or =0A,
    // which keeps it apart from real line ends.
    const bool literal = (u >= 33 && u <= 126 && c != '=') || (IsBlank(c) && !at_line_end);
    if (literal) {
      put(&c, 1, at_line_end);
    } else {
      const char hex[3] = {'=', kHexDigits[u >> 4], kHexDigits[u & 0xF]};
      put(hex, 3, at_line_end);
    }
  }
}

std::string EncodeQuotedPrintable(std::string_view data) {
  std::string out;
  AppendQuotedPrintable(data, &out);
  return out;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pending_blanks = 0;  // blanks seen but not yet written: dropped before a line end
  size_t blank_start = 0;
  const auto flush_blanks = [&] {
    out.append(text.data() + blank_start, pending_blanks);
    pending_blanks = 0;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsBlank(c)) {
      if (pending_blanks == 0) blank_start = i;
      ++pending_blanks;
      continue;
    }
    // Forgets the waiting blanks and copies the CR or LF itself, so line ends keep the form they
    // had in the input.
    if (c == '\r' || c == '\n') {
      pending_blanks = 0;
      out.push_back(c);
      continue;
    }
    // The blanks turned out to stand before something other than a line end, so they are content.
    // This includes blanks before a soft break: "a =" with "b" on the next line decodes to "a b".
    flush_blanks();
    if (c != '=') {
      out.push_back(c);
      continue;
    }
    if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
      continue;
    }
    // A soft line break: "=", maybe blanks, then CR LF, LF or the end of the text.
    size_t k = i + 1;
    while (k < text.size() && IsBlank(text[k])) ++k;
    if (k == text.size()) {
      i = k;
      continue;
    }
    if (text[k] == '\n') {
      i = k;
      continue;
    }
    if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') {
      i = k + 1;
      continue;
    }
    out.push_back('=');  // not an escape: kept
  }
  // Blanks at the very end of the text have no line end after them and are kept.
  flush_blanks();
  return out;
}

Charset CharsetFromName(std::string_view name) {
  const size_t star = name.find('*');
  if (star != std::string_view::npos) name = name.substr(0, star);
  std::string lower;
  for (char c : name) {
    // Dropping "-" and "_" lets one table entry serve several spellings: "ISO_8859-1*en" loses its
    // suffix above and becomes "iso88591".
    if (c != '-' && c != '_') lower.push_back(LowerAscii(c));
  }
  static constexpr struct {
    const char* name;
    Charset charset;
  } kNames[] = {
      {"utf8", Charset::kUtf8},
      {"usascii", Charset::kUsAscii},
      {"ascii", Charset::kUsAscii},
      {"iso88591", Charset::kLatin1},
      {"latin1", Charset::kLatin1},
      {"l1", Charset::kLatin1},
      {"iso885915", Charset::kLatin9},
      {"latin9", Charset::kLatin9},
      {"windows1252", Charset::kWindows1252},
      {"cp1252", Charset::kWindows1252},
  };
  for (const auto& entry : kNames) {
    if (lower == entry.name) return entry.charset;
  }
  return Charset::kUnknown;
}

bool AppendAsUtf8(std::string_view bytes, Charset charset, std::string* out) {
  if (charset == Charset::kUnknown) return false;
  out->reserve(out->size() + bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (b < 0x80) {
      // A run of ASCII in one append.
      size_t k = i + 1;
      while (k < bytes.size() && static_cast<uint8_t>(bytes[k]) < 0x80) ++k;
      out->append(bytes.data() + i, k - i);
      i = k;
      continue;
    }
    switch (charset) {
      case Charset::kUtf8: {
        const size_t length = Utf8SequenceLength(bytes, i);
        if (length == 0) {
          // Only one byte is skipped, so reading resumes at the next possible start. E2 82 41
          // gives two U+FFFD and then "A", and the valid character after a broken sequence
          // survives.
          AppendUtf8(kReplacement, out);
          ++i;
        } else {
          out->append(bytes.data() + i, length);
          i += length;
        }
        // Continues the outer loop, because i has already moved past the sequence and must not
        // reach the increment below the switch.
        continue;
      }
      case Charset::kUsAscii:
        AppendUtf8(kReplacement, out);
        break;
      case Charset::kLatin1:
        AppendUtf8(b, out);
        break;
      case Charset::kLatin9:
        AppendUtf8(Latin9CodePoint(b), out);
        break;
      case Charset::kWindows1252: {
        // ASCII was handled above, so b is at least 0x80 and the index stays within the 32
        // entries; from 0xA0 on the charset agrees with Latin-1.
        const uint32_t cp = b < 0xA0 ? kWindows1252High[b - 0x80] : b;
        AppendUtf8(cp == 0 ? kReplacement : cp, out);
        break;
      }
      case Charset::kUnknown:
        break;
    }
    ++i;
  }
  return true;
}

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool IsAscii(std::string_view text) {
  // A byte above 127 has its top bit set: 64 bytes are OR-ed together a word at a time, and
  // the loop leaves at the first block with one (a message body is megabytes long).
  constexpr uint64_t kTopBits = 0x8080808080808080u;
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 64; p += 64, n -= 64) {
    uint64_t any = 0;
    for (size_t i = 0; i < 64; i += 8) {
      uint64_t word;
      // Copying eight bytes works at any alignment, which reading through a cast pointer would
      // not. The order of the bytes in the word does not matter, as the mask tests the top bit of
      // each.
      std::memcpy(&word, p + i, 8);
      any |= word;
    }
    if ((any & kTopBits) != 0) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<uint8_t>(*p) >= 0x80) return false;
  }
  return true;
}

}  // namespace qvmail::mime
