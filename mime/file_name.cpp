/*
 * Turns a name taken from a message into a single path component, and derives numbered variants of
 * it. SafeFileName works in a fixed order: drop the directory part, convert to valid UTF-8,
 * replace forbidden characters, strip the ends, shorten, and test for device names last, because
 * the earlier steps can uncover one (".con" becomes "con"). NumberedFileName expects such a result
 * and finds the extension in the same way.
 */
#include "mime/file_name.h"

#include <cstdint>

#include "mime/codec.h"

namespace qvmail::mime {
namespace {

constexpr size_t kMaxName = 200;

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the part before the first dot counts, without trailing blanks: "con .tar.gz" has the stem
// "CON" and matches; "COM10" has five characters and does not.
bool IsDeviceName(std::string_view name) {
  const size_t dot = name.find('.');
  std::string stem;
  for (const char c : name.substr(0, dot)) stem.push_back(UpperAscii(c));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (stem == device) return true;
  }
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// The start of the extension (its dot), or the name's end.
size_t ExtensionStart(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out; while it is a continuation byte, a cut there would split
  // a character.
  size_t end = limit;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string SafeFileName(std::string_view raw) {
  const size_t separator = raw.find_last_of("/\\");
  if (separator != std::string_view::npos) raw = raw.substr(separator + 1);
  std::string name;
  AppendAsUtf8(raw, Charset::kUtf8, &name);
  for (char& c : name) {
    const auto u = static_cast<uint8_t>(c);
    if (u < 32 || u == 127 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  const auto strip = [](std::string* text) {
    size_t first = 0;
    while (first < text->size() && ((*text)[first] == '.' || (*text)[first] == ' ')) ++first;
    size_t last = text->size();
    while (last > first && ((*text)[last - 1] == '.' || (*text)[last - 1] == ' ')) --last;
    *text = text->substr(first, last - first);
  };
  strip(&name);
  if (name.size() > kMaxName) {
    const size_t ext = ExtensionStart(name);
    std::string_view extension = std::string_view(name).substr(ext);
    // An extension over 20 bytes, dot included, is dropped.
    if (extension.size() > 20) extension = std::string_view();
    // 250 letters and ".pdf" become 196 letters and ".pdf", 200 bytes.
    std::string cut(CutUtf8(std::string_view(name).substr(0, ext), kMaxName - extension.size()));
    cut.append(extension);
    name = CutUtf8(cut, kMaxName);
    strip(&name);  // the cut may end at a dot or a blank
  }
  if (name.empty()) return "attachment";
  if (IsDeviceName(name)) name.insert(0, "_");
  return name;
}

std::string NumberedFileName(std::string_view safe_name, int n) {
  const size_t ext = ExtensionStart(safe_name);
  std::string numbered(safe_name.substr(0, ext));
  numbered += " (" + std::to_string(n) + ")";
  numbered.append(safe_name.substr(ext));
  return numbered;
}

}  // namespace qvmail::mime
