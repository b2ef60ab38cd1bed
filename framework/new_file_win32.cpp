/*
 * Builds one wide path from two differently encoded parts, creates the file only if the name is
 * free, writes the data in chunks, and deletes the file if a write or the close fails.
 */
#include <windows.h>

#include <algorithm>

#include "framework/new_file.h"

namespace qvmail {
namespace {

std::wstring Widen(const std::string& text, UINT code_page) {
  // The conversion call rejects a length of zero, so empty text is answered here.
  if (text.empty()) return std::wstring();
  // The first call only measures; with an explicit length, n counts no terminating null.
  const int n =
      MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::string Utf8Of(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                      nullptr);
  return out;
}

}  // namespace

NewFileResult WriteNewFile(const std::string& folder, const std::string& name,
                           std::string_view data, std::string* path) {
  // The folder is in the ANSI code page but the name is UTF-8, so each is widened separately
  // before joining.
  std::wstring full = Widen(folder.empty() ? std::string(".") : folder, CP_ACP);
  if (full.empty()) return NewFileResult::kFailed;
  if (full.back() != L'\\' && full.back() != L'/') full += L'\\';
  full += Widen(name, CP_UTF8);
  HANDLE file = CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? NewFileResult::kExists
                                                                       : NewFileResult::kFailed;
  }
  size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a 32-bit count, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data.data() + done, chunk, &written, nullptr) || written == 0) break;
    done += written;
  }
  // Closing must precede DeleteFileW: the handle was opened with share mode 0, which blocks
  // deletion while it is open.
  const bool ok = CloseHandle(file) && done == data.size();
  if (!ok) {
    DeleteFileW(full.c_str());
    return NewFileResult::kFailed;
  }
  *path = Utf8Of(full);
  return NewFileResult::kWritten;
}

}  // namespace qvmail
