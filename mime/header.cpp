/*
 * Reads and writes the header fields of a message. On reading, FindHeaderField yields a raw view
 * that may still hold folds; DecodeHeaderText unfolds it and turns encoded words into UTF-8, while
 * ParseFieldParameters splits a structured value into its main value and parameters. On writing,
 * EncodeHeaderText and EncodeAddressList make encoded words of non-ASCII text through
 * AppendEncodedWords, AppendAddressField folds long lists between entries, and AppendParameter
 * writes the forms that ParseFieldParameters joins again. The functions keep no state between
 * calls.
 */
#include "mime/header.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "mime/codec.h"

namespace qvmail::mime {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// Encoded words are looked for no further than this from their "=?": a bound that keeps the
// scan linear (the standard's words are at most 75 characters).
constexpr size_t kMaxEncodedWord = 1024;
// The limit for words written here; reading accepts longer ones, up to kMaxEncodedWord.
constexpr size_t kMaxWord = 75;
// Line lengths without CR LF: kMaxLine decides whether an address field is folded at all,
// kFoldedLine where it is then broken.
constexpr size_t kMaxLine = 998;
constexpr size_t kFoldedLine = 78;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// CR and LF count too, since raw field values may still contain their folds.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// -1 for anything but a hex digit, so callers test the digits before they compute with them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of an encoded word's text in the Q encoding; false when it is malformed.
bool DecodeQ(std::string_view text, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // "_" stands for a blank, which cannot occur literally because ReadEncodedWord stops at one.
    if (c == '_') {
      out->push_back(' ');
    } else if (c == '=') {
      // Both digits must lie inside the text: a trailing "=4" fails the whole word. What was
      // decoded before it stays in *out.
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        return false;
      }
      out->push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Filled by ReadEncodedWord and meaningful only when that returned true, as a failure can leave it
// partly set. The bytes are still in `charset`, so that neighbouring words can be joined before
// conversion.
struct EncodedWord {
  size_t length = 0;  // of the whole word, "=?" to "?="
  Charset charset = Charset::kUnknown;
  std::string bytes;
};

// Reads the encoded word that starts at text[at] ("=?"); false when there is none there or it
// cannot be read (malformed, or of a charset that is not read).
bool ReadEncodedWord(std::string_view text, size_t at, EncodedWord* word) {
  // The caller has found "=?" at `at`; it is not checked again. For "=?UTF-8?Q?a_b?=" at 0 the
  // charset name ends at 7, the data starts at 10, k stops at 13 and the length is 15.
  const size_t limit = std::min(text.size(), at + kMaxEncodedWord);
  size_t i = at + 2;
  const size_t charset_start = i;
  while (i < limit && text[i] != '?' && !IsSpace(text[i])) ++i;
  if (i >= limit || text[i] != '?' || i == charset_start) return false;
  const std::string_view charset_name = text.substr(charset_start, i - charset_start);
  if (i + 2 >= limit || text[i + 2] != '?') return false;
  const char encoding = LowerAscii(text[i + 1]);
  if (encoding != 'b' && encoding != 'q') return false;
  const size_t data_start = i + 3;
  // A blank ends the data as well, so "=?UTF-8?Q?a b?=" is no encoded word and stays as written.
  size_t k = data_start;
  while (k < limit && text[k] != '?' && !IsSpace(text[k])) ++k;
  if (k + 1 >= limit || text[k] != '?' || text[k + 1] != '=') return false;
  const std::string_view data = text.substr(data_start, k - data_start);
  word->charset = CharsetFromName(charset_name);
  if (word->charset == Charset::kUnknown) return false;
  word->bytes.clear();
  if (encoding == 'b') {
    if (!IsStrictBase64(data)) return false;
    AppendDecodedBase64(data, &word->bytes);
  } else if (!DecodeQ(data, &word->bytes)) {
    return false;
  }
  word->length = k + 2 - at;
  return true;
}

// Characters that stand for themselves in a Q-encoded word wherever it may appear (a phrase
// allows the fewest).
bool IsQLiteral(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

// A blank costs one character because it is written as "_"; everything else that is no literal
// becomes "=XX".
size_t QLength(char c) { return IsQLiteral(c) || c == ' ' ? 1 : 3; }

// The length of the UTF-8 character at text[i] (1 for a byte that starts none).
size_t CharLength(std::string_view text, size_t i) {
  // A truncated or broken sequence counts as single bytes, so callers advance by at least one and
  // stay inside the text.
  const auto b = static_cast<uint8_t>(text[i]);
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + n > text.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Appends `text` as UTF-8 encoded words separated by `separator`.
void AppendEncodedWords(std::string_view text, std::string_view separator, std::string* out) {
  static constexpr std::string_view kQPrefix = "=?UTF-8?Q?";
  static constexpr std::string_view kBPrefix = "=?UTF-8?B?";
  // 12 is the prefix of 10 characters and the closing "?=", which leaves 63. Base64 grows in
  // fours, so a B word holds at most 60 characters, or 45 bytes.
  constexpr size_t kRoom = kMaxWord - 12;  // the encoded text of one word
  // Q is taken while it is at most one and a half times as long as B. "Grüße" has 7 bytes and
  // costs 3 + 4 * 3 = 15 in Q and 12 in B; 15 * 2 <= 12 * 3, so Q is used.
  size_t q_length = 0;
  for (const char c : text) q_length += QLength(c);
  // Q, readable where most is ASCII, unless it is much longer than B.
  const bool use_q = q_length * 2 <= (text.size() + 2) / 3 * 4 * 3;
  bool first = true;
  // The test of `first` makes even an empty text yield one word.
  for (size_t i = 0; i < text.size() || first;) {
    if (!first) out->append(separator);
    first = false;
    size_t end = i;
    size_t used = 0;
    while (end < text.size()) {
      // Words are filled by whole characters, since the standard wants each word to be decodable
      // on its own.
      const size_t n = CharLength(text, end);
      size_t cost = 0;
      if (use_q) {
        for (size_t k = 0; k < n; ++k) cost += QLength(text[end + k]);
      } else {
        // The cost in B is the growth of the padded total: going from 3 to 5 bytes costs 8 - 4 = 4
        // characters.
        cost = ((end - i + n + 2) / 3) * 4 - used;
      }
      // With `end > i` a word takes at least one character, so the outer loop makes progress.
      if (used + cost > kRoom && end > i) break;
      used += cost;
      end += n;
    }
    const std::string_view chunk = text.substr(i, end - i);
    if (use_q) {
      out->append(kQPrefix);
      for (const char c : chunk) {
        if (c == ' ') {
          out->push_back('_');
        } else if (IsQLiteral(c)) {
          out->push_back(c);
        } else {
          const auto u = static_cast<uint8_t>(c);
          out->push_back('=');
          out->push_back(kHexDigits[u >> 4]);
          out->push_back(kHexDigits[u & 0xF]);
        }
      }
    } else {
      out->append(kBPrefix);
      AppendBase64(chunk, 0, out);
      out->resize(out->size() - 2);  // its line end
    }
    out->append("?=");
    i = end;
  }
}

// The ends of the entries of an address list: the commas outside quotes, comments and angle
// brackets.
std::vector<std::string_view> SplitTopLevel(std::string_view list) {
  // The entries are views into `list` with their surrounding blanks. An empty list gives one empty
  // entry, and an unclosed quote runs to the end of the list.
  std::vector<std::string_view> entries;
  bool quoted = false;
  int angle = 0, comment = 0;
  size_t start = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (quoted) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the quoted string.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '(') ++comment;
    // An unmatched closing bracket is ignored; a negative depth would keep later commas from
    // splitting.
    if (c == ')' && comment > 0) --comment;
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == ',' && angle == 0 && comment == 0) {
      entries.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  entries.push_back(list.substr(start));
  return entries;
}

// The single quote, "*" and "%" are left out because they have a meaning in extended parameters:
// they delimit the charset, mark sections and start an escape.
bool IsAttributeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

// Percent-decoding of RFC 2231's extended values; "%" without two hex digits stays.
void AppendPercentDecoded(std::string_view text, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out->push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out->push_back(text[i]);
    }
  }
}

std::string ValidUtf8(std::string_view bytes) {
  std::string out;
  AppendAsUtf8(bytes, Charset::kUtf8, &out);
  return out;
}

}  // namespace

bool FindHeaderField(std::string_view header, std::string_view name, std::string_view* value) {
  // The first field of the name wins. *value becomes a view into `header`, so it lives no longer
  // than the header's bytes, and it is not touched when false is returned.
  size_t pos = 0;
  while (pos < header.size()) {
    size_t eol = header.find('\n', pos);
    if (eol == std::string_view::npos) eol = header.size();
    size_t line_end = eol > pos && header[eol - 1] == '\r' ? eol - 1 : eol;
    if (line_end == pos) return false;  // the empty line that ends the header
    const std::string_view line = header.substr(pos, line_end - pos);
    pos = eol + 1;
    // A line that starts with a blank continues another field and cannot begin one. The length
    // test leaves room for the colon after the name.
    if (IsBlank(line[0]) || line.size() <= name.size() ||
        !EqualsIgnoreCase(line.substr(0, name.size()), name)) {
      continue;
    }
    size_t colon = name.size();
    while (colon < line.size() && IsBlank(line[colon])) ++colon;
    if (colon >= line.size() || line[colon] != ':') continue;
    // Counted from the start of `header`, not of `line`, because the value may run on into the
    // following lines.
    const size_t start = line.data() - header.data() + colon + 1;
    size_t end = line_end;
    // Continuation lines belong to the value.
    while (pos < header.size() && IsBlank(header[pos])) {
      eol = header.find('\n', pos);
      if (eol == std::string_view::npos) eol = header.size();
      // The end moves to the last continuation line, so the line breaks in between stay in the
      // value until UnfoldHeaderValue removes them.
      end = eol > pos && header[eol - 1] == '\r' ? eol - 1 : eol;
      pos = eol + 1;
    }
    std::string_view v = header.substr(start, end - start);
    while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
    *value = v;
    return true;
  }
  return false;
}

std::string UnfoldHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // Only the line ends go; the blank that begins a continuation line stays as the separator:
    // "a\r\n b" becomes "a b".
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::string DecodeHeaderText(std::string_view raw) {
  const std::string value = UnfoldHeaderValue(raw);
  const std::string_view text = value;
  std::string out;
  out.reserve(text.size());
  // Bytes of adjacent encoded words of one charset are joined before conversion, so that a
  // character split between two words survives.
  std::string pending;
  // The charset of the bytes in `pending`; flush converts by it.
  Charset pending_charset = Charset::kUnknown;
  const auto flush = [&] {
    if (!pending.empty()) AppendAsUtf8(pending, pending_charset, &out);
    pending.clear();
  };
  EncodedWord word;
  size_t plain_start = 0;   // text not yet written starts here
  bool after_word = false;  // the last thing read was an encoded word
  size_t i = 0;
  while (i < text.size()) {
    const size_t hit = text.find("=?", i);
    if (hit == std::string_view::npos) break;
    if (!ReadEncodedWord(text, hit, &word)) {
      // Not a readable word: the search moves on, but plain_start stays, so these characters are
      // later written as plain text.
      i = hit + 1;
      continue;
    }
    // Blanks that merely separate two encoded words are dropped, as the standard asks:
    // "=?UTF-8?Q?a?= =?UTF-8?Q?b?=" gives "ab". Blanks next to plain text are kept.
    const std::string_view between = text.substr(plain_start, hit - plain_start);
    const bool only_blanks =
        std::all_of(between.begin(), between.end(), [](char c) { return IsBlank(c); });
    if (!(after_word && only_blanks)) {
      // The joined words precede this text in the value, so they must be written first.
      flush();
      AppendAsUtf8(between, Charset::kUtf8, &out);
    }
    // This must come before pending_charset changes, or the waiting bytes would be converted by
    // the wrong charset.
    if (word.charset != pending_charset) flush();
    pending_charset = word.charset;
    pending += word.bytes;
    after_word = true;
    i = plain_start = hit + word.length;
  }
  // Writes the last words, then the rest; a value without encoded words passes entirely through
  // the final append.
  flush();
  AppendAsUtf8(text.substr(plain_start), Charset::kUtf8, &out);
  return out;
}

std::string EncodeHeaderText(std::string_view text) {
  if (IsAscii(text)) return std::string(text);
  std::string out;
  // Folds between the words leave no trace for a reader, because blanks between encoded words are
  // dropped.
  AppendEncodedWords(text, "\r\n ", &out);
  return out;
}

std::string EncodeAddressList(std::string_view list) {
  if (IsAscii(list)) return std::string(list);
  std::string out;
  bool first = true;
  for (const std::string_view entry : SplitTopLevel(list)) {
    if (!first) out.push_back(',');
    first = false;
    // The last "<" starts the address; only the display name before it is encoded, and the address
    // is copied.
    const size_t open = entry.rfind('<');
    std::string_view name =
        open == std::string_view::npos ? std::string_view() : entry.substr(0, open);
    if (IsAscii(name)) {
      out.append(entry);
      continue;
    }
    // The blanks before the name are copied as they are, which keeps the spacing after the commas.
    size_t lead = 0;
    while (lead < name.size() && IsSpace(name[lead])) ++lead;
    out.append(entry.substr(0, lead));
    std::string_view display = Trim(name);
    // Declared outside the block because `display` becomes a view into it and is used after the
    // block.
    std::string unquoted;
    // Quotes and backslashes are syntax, not part of the name, and encoded words are not
    // recognised inside quotes. A comma that was protected by the quotes is encoded as well, so it
    // cannot split the list later.
    if (display.size() >= 2 && display.front() == '"' && display.back() == '"') {
      display = display.substr(1, display.size() - 2);
      for (size_t i = 0; i < display.size(); ++i) {
        if (display[i] == '\\' && i + 1 < display.size()) ++i;
        unquoted.push_back(display[i]);
      }
      display = unquoted;
    }
    // A blank instead of a fold: breaking lines is left to AppendAddressField.
    AppendEncodedWords(display, " ", &out);
    out.push_back(' ');
    out.append(entry.substr(open));
  }
  return out;
}

void AppendAddressField(std::string_view name, std::string_view value, std::string* out) {
  // The 2 is for ": ". A field that fits into 998 characters stays on one line, even beyond 78.
  if (name.size() + 2 + value.size() <= kMaxLine) {
    out->append(name);
    out->append(": ");
    out->append(value);
    out->append("\r\n");
    return;
  }
  out->append(name);
  out->append(":");
  size_t column = name.size() + 1;
  bool first = true;
  for (std::string_view entry : SplitTopLevel(value)) {
    entry = Trim(entry);
    if (!first) {
      out->push_back(',');
      ++column;
    }
    // Breaks come only between entries, after the comma, so a longer entry stays whole. At column
    // 71 an entry of 20 would reach 71 + 1 + 20 = 92 > 78 and starts a new line. The first entry
    // stays beside the field name.
    if (!first && column + 1 + entry.size() > kFoldedLine) {
      out->append("\r\n");
      column = 0;
    }
    first = false;
    out->push_back(' ');
    out->append(entry);
    column += 1 + entry.size();
  }
  out->append("\r\n");
}

// Returns the first match, or nullptr. The pointer leads into `parameters` and is valid only until
// that vector changes.
const std::string* FieldParameters::Find(std::string_view name) const {
  for (const auto& [key, value] : parameters) {
    if (EqualsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

FieldParameters ParseFieldParameters(std::string_view text) {
  // One parameter as read: the name in lower case with its "*" marks, the value without quotes and
  // escapes. `quoted` is kept because a quoted value is not percent-decoded later.
  struct Raw {
    std::string name;
    std::string value;
    bool quoted;
  };
  std::vector<Raw> raws;
  FieldParameters result;
  size_t i = 0;
  // Loops because blanks and comments may alternate. Comments nest by `depth`; one that is never
  // closed runs to the end of the text.
  const auto skip_space_and_comments = [&] {
    for (;;) {
      while (i < text.size() && IsSpace(text[i])) ++i;
      if (i >= text.size() || text[i] != '(') return;
      int depth = 0;
      for (; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          ++i;
        } else if (text[i] == '(') {
          ++depth;
        } else if (text[i] == ')' && --depth == 0) {
          ++i;
          break;
        }
      }
    }
  };
  // The main value ends at the first ";" and before a comment: "Text/Plain (note); charset=x"
  // gives "text/plain".
  const size_t semicolon = text.find(';');
  {
    std::string_view head = text.substr(0, semicolon);
    const size_t comment = head.find('(');
    if (comment != std::string_view::npos) head = head.substr(0, comment);
    result.value = Lower(Trim(head));
  }
  if (semicolon == std::string_view::npos) return result;
  i = semicolon + 1;
  while (i < text.size()) {
    skip_space_and_comments();
    size_t name_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
    // Trimmed, so that blanks before the "=" do not become part of the name.
    std::string name = Lower(Trim(text.substr(name_start, i - name_start)));
    if (i >= text.size() || text[i] == ';') {
      ++i;
      continue;  // a parameter without a value is ignored
    }
    ++i;  // '='
    skip_space_and_comments();
    Raw raw{std::move(name), std::string(), false};
    if (i < text.size() && text[i] == '"') {
      raw.quoted = true;
      // Inside quotes a ";" belongs to the value, as in name="a;b". What follows the closing quote
      // is skipped up to the next ";".
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        raw.value.push_back(text[i]);
      }
      ++i;  // the closing quote
      while (i < text.size() && text[i] != ';') ++i;
    } else {
      // An unquoted value ends at a blank, a comment or ";", and the rest up to the ";" is
      // ignored.
      const size_t start = i;
      while (i < text.size() && text[i] != ';' && !IsSpace(text[i]) && text[i] != '(') ++i;
      raw.value.assign(text.substr(start, i - start));
      while (i < text.size() && text[i] != ';') ++i;
    }
    ++i;  // ';'
    if (!raw.name.empty()) raws.push_back(std::move(raw));
  }

  // RFC 2231: "name*" (extended), "name*N" and "name*N*" (sections) are joined by name.
  struct Section {
    // A bare "name*" counts as section 0.
    long number;
    bool extended;
    // Points into `raws`, which must not change while sections are in use.
    const Raw* raw;
  };
  struct Joined {
    std::string name;
    std::vector<Section> sections;
  };
  std::vector<Joined> joined;
  std::vector<std::pair<std::string, std::string>> plain;
  for (const Raw& raw : raws) {
    const size_t star = raw.name.find('*');
    // Without a "*", or with nothing before it, there is no base name to join by, and the
    // parameter is taken as plain.
    if (star == std::string::npos || star == 0) {
      std::string value = raw.value.find("=?") != std::string::npos ? DecodeHeaderText(raw.value)
                                                                    : ValidUtf8(raw.value);
      plain.emplace_back(raw.name, std::move(value));
      continue;
    }
    const std::string base = raw.name.substr(0, star);
    std::string_view rest = std::string_view(raw.name).substr(star + 1);
    long number = 0;
    bool extended = false;
    if (rest.empty()) {
      extended = true;
    } else {
      // "filename*1*" leaves "1*" here: section 1, extended.
      if (rest.back() == '*') {
        extended = true;
        rest.remove_suffix(1);
      }
      // At most three digits, so the conversion below cannot overflow.
      if (rest.empty() || rest.size() > 3 ||
          !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;  // not a section number this reads
      }
      number = std::strtol(std::string(rest).c_str(), nullptr, 10);
    }
    auto it =
        std::find_if(joined.begin(), joined.end(), [&](const Joined& j) { return j.name == base; });
    if (it == joined.end()) {
      joined.push_back({base, {}});
      // push_back may move the elements, so the iterator is taken anew.
      it = joined.end() - 1;
    }
    // The first section of a number wins; "name*" and "name*0" compete for number 0.
    if (std::none_of(it->sections.begin(), it->sections.end(),
                     [&](const Section& s) { return s.number == number; })) {
      it->sections.push_back({number, extended, &raw});
    }
  }
  for (Joined& j : joined) {
    std::sort(j.sections.begin(), j.sections.end(),
              [](const Section& a, const Section& b) { return a.number < b.number; });
    // Bytes of all sections are collected before conversion, so that a character split between two
    // sections survives.
    std::string bytes;
    Charset charset = Charset::kUtf8;
    bool unknown = false;
    for (size_t s = 0; s < j.sections.size(); ++s) {
      const Section& section = j.sections[s];
      // Of the sections 0, 1 and 3, only 0 and 1 are used.
      if (static_cast<long>(s) != section.number) break;  // a gap ends the value
      std::string_view v = section.raw->value;
      if (section.extended && !section.raw->quoted) {
        // Only the first section carries the charset and language: "utf-8'en'a%20b" sets UTF-8,
        // skips the language and leaves "a%20b". Without two single quotes the whole value is data
        // in UTF-8.
        if (s == 0) {
          const size_t q1 = v.find('\'');
          const size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
          if (q2 != std::string_view::npos) {
            const std::string_view name = v.substr(0, q1);
            charset = name.empty() ? Charset::kUsAscii : CharsetFromName(name);
            unknown = charset == Charset::kUnknown;
            v = v.substr(q2 + 1);
          }
        }
        // In an unknown charset the decoded bytes could not be interpreted, so the "%XX" stay
        // visible as text.
        if (unknown) {
          bytes.append(v);
        } else {
          AppendPercentDecoded(v, &bytes);
        }
      } else {
        bytes.append(v);
      }
    }
    std::string value;
    // When the conversion reports failure the bytes are read as UTF-8; the assignment replaces
    // anything already written to `value`.
    if (unknown || !AppendAsUtf8(bytes, charset, &value)) value = ValidUtf8(bytes);
    result.parameters.emplace_back(j.name, std::move(value));
  }
  // A plain parameter of a name that also came extended gives way to the extended one.
  for (auto& entry : plain) {
    // Repeated plain parameters are dropped here as well: Find sees those already added, so the
    // first one stays.
    if (result.Find(entry.first) == nullptr) result.parameters.push_back(std::move(entry));
  }
  return result;
}

void AppendParameter(std::string_view name, std::string_view value, std::string* out) {
  // Counts the characters of the value in one parameter, without its name.
  constexpr size_t kSection = 60;
  const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
    return static_cast<uint8_t>(c) >= 32 && static_cast<uint8_t>(c) <= 126;
  });
  // A quoted "=?" would be read as the start of an encoded word.
  if (printable && value.size() <= kSection && value.find("=?") == std::string_view::npos) {
    out->append("; ");
    out->append(name);
    out->append("=\"");
    for (const char c : value) {
      if (c == '"' || c == '\\') out->push_back('\\');
      out->push_back(c);
    }
    out->push_back('"');
    return;
  }
  // The prefix belongs to the encoded text, so with several sections it falls into section 0,
  // where ParseFieldParameters looks for it.
  std::string encoded = "utf-8''";
  for (const char c : value) {
    if (IsAttributeChar(c)) {
      encoded.push_back(c);
    } else {
      const auto u = static_cast<uint8_t>(c);
      encoded.push_back('%');
      encoded.push_back(kHexDigits[u >> 4]);
      encoded.push_back(kHexDigits[u & 0xF]);
    }
  }
  // Short enough for a single "name*=", without section numbers.
  if (encoded.size() <= kSection) {
    out->append(";\r\n ");
    out->append(name);
    out->append("*=");
    out->append(encoded);
    return;
  }
  size_t at = 0;
  for (int section = 0; at < encoded.size(); ++section) {
    // A literal "%" is itself written as "%25", so each "%" here starts an escape of three
    // characters. If encoded[58] is "%", the first section ends at 58 instead of 60. The bytes of
    // one character may still fall into two sections, which the reader joins before converting.
    size_t end = std::min(encoded.size(), at + kSection);
    // Never between the "%" and its digits.
    if (end < encoded.size()) {
      if (encoded[end - 1] == '%')
        end -= 1;
      else if (end >= 2 && encoded[end - 2] == '%')
        end -= 2;
    }
    out->append(";\r\n ");
    out->append(name);
    out->push_back('*');
    out->append(std::to_string(section));
    out->append("*=");
    out->append(encoded, at, end - at);
    at = end;
  }
}

}  // namespace qvmail::mime
