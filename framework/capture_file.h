// The capture file: a local file that receives raw server output. Its failures are raised as
// FileException, which its callers catch and discard.
#ifndef QVMAIL_FRAMEWORK_CAPTURE_FILE_H_
#define QVMAIL_FRAMEWORK_CAPTURE_FILE_H_

#include <cstddef>
#include <stdexcept>
#include <string>

namespace qvmail {

class FileException : public std::runtime_error {
 public:
  FileException(const std::string& what, int os_error)
      : std::runtime_error(what), os_error_(os_error) {}
  int os_error() const { return os_error_; }

 private:
  int os_error_;
};

class CaptureFile {
 public:
  CaptureFile() = default;
  ~CaptureFile();  // closes an open file, swallowing errors
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // Creates `path` anew (an existing file is emptied), opened for reading and writing, binary,
  // and not shared with other openers while open. A file this object holds open is closed
  // first. Throws FileException on failure; the object then stays closed.
  void Open(const std::string& path);
  // Writes all `size` bytes. Throws FileException on failure; the file stays open.
  void Write(const char* data, size_t size);
  // Closes the file (nothing when closed); the object is closed afterwards even when this throws.
  void Close();
  bool is_open() const;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // INVALID_HANDLE_VALUE is mapped to null
#else
  int fd_ = -1;
#endif
};

}  // namespace qvmail

#endif  // QVMAIL_FRAMEWORK_CAPTURE_FILE_H_
