// Bag files on POSIX systems: owner-only by mode for a secret bag, checked again on loading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/text_bag.h"

namespace qvmail {

namespace {

std::string OsError(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the close error that the destructor would swallow.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

bool SaveBagFile(const std::string& path, const PropertyBag& bag, std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  const std::string text = SerializeBag(bag);
  const bool secret = BagHoldsSecret(bag);
  // The temporary file sits beside the target so that rename replaces it atomically; a secret
  // bag's file is owner-only from its creation on, never widened later.
  const mode_t mode = secret ? 0600 : 0666;
  std::string temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
    temp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw_fd < 0 && errno != EEXIST) return fail(OsError("cannot create", temp, errno));
  }
  if (raw_fd < 0) return fail(OsError("cannot create", temp, EEXIST));
  Fd fd(raw_fd);
  auto fail_unlink = [&](const std::string& what, int os_error) {
    const std::string message = OsError(what, temp, os_error);
    ::unlink(temp.c_str());
    return fail(message);
  };
  if (secret && ::fchmod(fd.get(), 0600) != 0) return fail_unlink("cannot set the mode of", errno);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_unlink("cannot write", errno);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail_unlink("cannot flush", errno);
  if (fd.Close() != 0) return fail_unlink("cannot close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int os_error = errno;
    ::unlink(temp.c_str());
    return fail(OsError("cannot replace", path, os_error));
  }
  return true;
}

bool LoadBagFile(const std::string& path, PropertyBag* bag, std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(OsError("cannot open", path, errno));
  // The checks use the opened file, so a rename between them and the read changes nothing.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(OsError("cannot examine", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OsError("cannot read", path, errno));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  PropertyBag parsed;
  std::string parse_error;
  if (!ParseBag(text, &parsed, &parse_error)) return fail(path + ": " + parse_error);
  if (BagHoldsSecret(parsed) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode_text[8];
    std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(path + ": holds a " + kSecretPropertyName +
                " but its group or others may read it (mode " + mode_text +
                "); make it owner-only (chmod 600) and load it again");
  }
  *bag = std::move(parsed);
  return true;
}

}  // namespace qvmail
