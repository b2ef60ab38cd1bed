// The capture file on Windows: a plain Win32 file handle, opened without sharing so that no
// other opener can touch the file while a retrieval writes it.
#include <windows.h>

#include <cstddef>
#include <string>

#include "framework/capture_file.h"

namespace qvmail {

namespace {

[[noreturn]] void Throw(const std::string& what, const std::string& path, DWORD error) {
  std::string message = what;
  if (!path.empty()) message += " " + path;
  message += ": error " + std::to_string(error);
  throw FileException(message, static_cast<int>(error));
}

constexpr size_t kMaxSlice = 0x40000000;

HANDLE AsHandle(void* handle) { return static_cast<HANDLE>(handle); }

}  // namespace

CaptureFile::~CaptureFile() {
  if (handle_ != nullptr) CloseHandle(AsHandle(handle_));
}

void CaptureFile::Open(const std::string& path) {
  if (handle_ != nullptr) {
    CloseHandle(AsHandle(handle_));
    handle_ = nullptr;
  }
  // CREATE_ALWAYS empties an existing file; share mode 0 fails (ERROR_SHARING_VIOLATION) while
  // another opener holds it, before anything is truncated.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) Throw("cannot create", path, GetLastError());
  handle_ = file;
}

void CaptureFile::Write(const char* data, size_t size) {
  if (handle_ == nullptr) {
    Throw("write to a capture file that is not open", "", ERROR_INVALID_HANDLE);
  }
  size_t written = 0;
  while (written < size) {
    // WriteFile takes a 32-bit count; larger writes go in slices.
    const size_t left = size - written;
    const DWORD slice = static_cast<DWORD>(left < kMaxSlice ? left : kMaxSlice);
    DWORD done = 0;
    if (!WriteFile(AsHandle(handle_), data + written, slice, &done, nullptr)) {
      Throw("cannot write the capture file", "", GetLastError());
    }
    if (done == 0) Throw("cannot write the capture file", "", ERROR_WRITE_FAULT);
    written += done;
  }
}

void CaptureFile::Close() {
  if (handle_ == nullptr) return;
  HANDLE file = AsHandle(handle_);
  handle_ = nullptr;
  if (!CloseHandle(file)) Throw("cannot close the capture file", "", GetLastError());
}

bool CaptureFile::is_open() const { return handle_ != nullptr; }

}  // namespace qvmail
