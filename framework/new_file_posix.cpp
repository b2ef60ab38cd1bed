/*
 * Joins folder and name into one path, creates the file in a single exclusive open, writes until
 * every byte is in, and removes the file again if a write or the close fails.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "framework/new_file.h"

namespace qvmail {

NewFileResult WriteNewFile(const std::string& folder, const std::string& name,
                           std::string_view data, std::string* path) {
  std::string full = folder;
  if (full.empty()) full = ".";
  if (full.back() != '/') full += '/';
  full += name;
  const int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? NewFileResult::kExists : NewFileResult::kFailed;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close comes first in the condition so that the descriptor is released even after an incomplete
  // write.
  const bool ok = close(fd) == 0 && done == data.size();
  if (!ok) {
    unlink(full.c_str());
    return NewFileResult::kFailed;
  }
  *path = std::move(full);
  return NewFileResult::kWritten;
}

}  // namespace qvmail
