#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "framework/capture_file.h"

namespace qvmail {

namespace {

[[noreturn]] void Throw(const std::string& what, const std::string& path, int error) {
  std::string message = what;
  if (!path.empty()) message += " " + path;
  message += ": ";
  message += std::strerror(error);
  throw FileException(message, error);
}

}  // namespace

CaptureFile::~CaptureFile() {
  if (fd_ >= 0) ::close(fd_);
}

void CaptureFile::Open(const std::string& path) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Emptied only once the lock is held, so that a failed open never truncates a file that
  // another opener is still writing.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) Throw("cannot create", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    Throw(error == EWOULDBLOCK ? "another opener holds" : "cannot lock", path, error);
  }
  if (::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    Throw("cannot empty", path, error);
  }
  fd_ = fd;
}

void CaptureFile::Write(const char* data, size_t size) {
  if (fd_ < 0) Throw("write to a capture file that is not open", "", EBADF);
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd_, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      Throw("cannot write the capture file", "", errno);
    }
    written += static_cast<size_t>(n);
  }
}

void CaptureFile::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  // On Linux the descriptor is released even when close reports EINTR; retrying could close
  // a descriptor reused meanwhile.
  if (::close(fd) != 0 && errno != EINTR) Throw("cannot close the capture file", "", errno);
}

bool CaptureFile::is_open() const { return fd_ >= 0; }

}  // namespace qvmail
