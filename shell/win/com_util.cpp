/*
 * Converts text between UTF-16 and the process's ANSI code page or UTF-8, and GUIDs to and from
 * their text form. Each conversion runs in two passes: the first asks Windows for the size, the
 * second fills a string of that size. Empty input and a failed size query both end as empty text,
 * so a caller cannot tell them apart. The functions that return a BSTR hand over a new one for the
 * caller to free.
 */
#include "shell/win/com_util.h"

// IID_IDispatchEx is not in libuuid: <initguid.h> first makes <dispex.h> define it here.
// clang-format off
#include <initguid.h>
#include <dispex.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvmail {
namespace win {

std::string WideToAnsi(const wchar_t* text, size_t length) {
  if (text == nullptr || length == 0) return std::string();
  // The explicit length keeps a terminator out of the count and lets embedded NULs through as
  // ordinary characters.
  const int n =
      WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
  return out;
}

std::string BstrToAnsi(BSTR text) {
  return WideToAnsi(text, text != nullptr ? SysStringLen(text) : 0);
}

std::wstring AnsiToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::string BstrToUtf8(BSTR text) {
  const int length = text != nullptr ? static_cast<int>(SysStringLen(text)) : 0;
  if (length == 0) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], n, nullptr, nullptr);
  return out;
}

BSTR Utf8ToBstr(const std::string& text) {
  std::wstring wide;
  if (!text.empty()) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n > 0) {
      wide.resize(static_cast<size_t>(n));
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    }
  }
  // Empty text still gives a real zero-length BSTR, so null here means that memory ran out.
  BSTR b = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (b == nullptr) throw std::bad_alloc();
  return b;
}

BSTR AnsiToBstr(const std::string& text) {
  const std::wstring wide = AnsiToWide(text);
  BSTR b = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (b == nullptr) throw std::bad_alloc();
  return b;
}

namespace {

// The comma expression stores the digit and yields true, as in 'b' - 'a' + 10 = 11; on false *v is
// left alone.
bool HexValue(char c, unsigned* v) {
  if (c >= '0' && c <= '9') return *v = static_cast<unsigned>(c - '0'), true;
  if (c >= 'a' && c <= 'f') return *v = static_cast<unsigned>(c - 'a' + 10), true;
  if (c >= 'A' && c <= 'F') return *v = static_cast<unsigned>(c - 'A' + 10), true;
  return false;
}

}  // namespace

// *guid is written after the whole text has passed, so a false return leaves it unchanged.
bool ParseGuid(const char* text, GUID* guid) {
  // 8-4-4-4-12 hex digits.
  if (text == nullptr || std::strlen(text) != 36) return false;
  unsigned char bytes[16];
  int nibble = 0;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      continue;
    }
    unsigned v = 0;
    if (!HexValue(text[i], &v)) return false;
    // nibble counts digits without the dashes, so an even one is the high half of a byte: "3F"
    // stores 0x30, then ORs in 0x0F.
    if (nibble % 2 == 0) {
      bytes[nibble / 2] = static_cast<unsigned char>(v << 4);
    } else {
      bytes[nibble / 2] = static_cast<unsigned char>(bytes[nibble / 2] | v);
    }
    ++nibble;
  }
  // Data1 to Data3 are numbers written most significant byte first, hence the shifts; Data4 is a
  // byte array in text order.
  guid->Data1 = (static_cast<unsigned long>(bytes[0]) << 24) |
                (static_cast<unsigned long>(bytes[1]) << 16) |
                (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
  guid->Data2 = static_cast<unsigned short>((bytes[4] << 8) | bytes[5]);
  guid->Data3 = static_cast<unsigned short>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
  return true;
}

GUID GuidOf(const char* text) {
  GUID guid;
  if (!ParseGuid(text, &guid)) std::abort();
  return guid;
}

std::wstring GuidText(const GUID& guid) {
  wchar_t buf[40];
  // 36 characters, two braces and the terminator make 39, which fits the 40.
  swprintf(buf, 40, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
           guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
           guid.Data4[7]);
  return buf;
}

}  // namespace win
}  // namespace qvmail
