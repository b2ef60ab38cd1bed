#include "host/saved_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "store/mail_store.h"

namespace qvmail {
namespace host {

SavedMessage::SavedMessage(SyncFunction sync) : sync_(sync != nullptr ? sync : ::fdatasync) {}

SavedMessage::~SavedMessage() { Discard(); }

bool SavedMessage::Open(const std::string& path, std::string* error) {
  path_ = path;
  block_.reset(new char[kBlock]);
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return true;
  }
  // A name that is not a regular file (/dev/null, a pipe, a terminal) is written as it is: a
  // file put beside it and renamed over it would replace the device or the pipe itself.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    direct_ = true;
    return true;
  }
  temp_ = path + ".part";
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    *error = "cannot write " + temp_ + ": " + std::strerror(errno);
    temp_.clear();
    return false;
  }
  return true;
}

bool SavedMessage::Write(const char* data, size_t size) {
  if (fd_ < 0 || failed_errno_ != 0) return false;
  if (used_ + size <= kBlock) {
    std::memcpy(block_.get() + used_, data, size);
    used_ += size;
    return true;
  }
  if (!Flush()) return false;
  if (size < kBlock) {
    std::memcpy(block_.get(), data, size);
    used_ = size;
    return true;
  }
  return WriteOut(data, size);
}

bool SavedMessage::Flush() {
  const size_t size = used_;
  used_ = 0;
  return size == 0 || WriteOut(block_.get(), size);
}

bool SavedMessage::WriteOut(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_errno_ = n < 0 ? errno : EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  if (!temp_.empty() && written_ - sync_asked_at_ >= kSyncStep) RequestSync();
  return true;
}

void SavedMessage::RequestSync() {
  sync_asked_at_ = written_;
  if (!syncer_.joinable()) {
    try {
      syncer_ = std::thread(&SavedMessage::SyncLoop, this, fd_);
    } catch (const std::system_error&) {
      return;  // no thread: the final sync does all of it
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sync_pending_ = true;  // one already running takes this request as it ends
  }
  wake_.notify_one();
}

void SavedMessage::SyncLoop(int fd) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return sync_pending_ || stop_; });
    if (stop_) return;
    sync_pending_ = false;
    lock.unlock();
    const int result = sync_(fd);
    const int err = errno;
    lock.lock();
    if (result != 0 && sync_errno_ == 0) sync_errno_ = err != 0 ? err : EIO;
  }
}

int SavedMessage::StopSyncing() {
  if (syncer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    syncer_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return sync_errno_;
}

bool SavedMessage::Close(std::string* error) {
  if (fd_ < 0) return true;
  const bool flushed = Flush();
  if (temp_.empty()) {
    // Standard output, or a name written as it is.
    const bool closed = !direct_ || ::close(fd_) == 0;
    const int err = failed_errno_ != 0 ? failed_errno_ : errno;
    fd_ = -1;
    direct_ = false;
    if (flushed && closed) return true;
    *error = "cannot write " + path_ + ": " + std::strerror(err);
    return false;
  }
  // The syncs of the thread end before the file is closed under it.
  const int sync_err = StopSyncing();
  int err = !flushed ? failed_errno_ : sync_err;
  if (err == 0 && sync_(fd_) != 0) err = errno != 0 ? errno : EIO;
  if (::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (err == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
  if (err != 0) {
    *error = "cannot write " + path_ + ": " + std::strerror(err);
    ::unlink(temp_.c_str());
    temp_.clear();
    return false;
  }
  temp_.clear();
  // The new name is durable only with its directory.
  return store::SyncDirectory(store::DirOf(path_), error);
}

void SavedMessage::Discard() {
  StopSyncing();
  used_ = 0;
  if (fd_ < 0) return;
  if (direct_ || !temp_.empty()) ::close(fd_);
  fd_ = -1;
  direct_ = false;
  if (temp_.empty()) return;
  ::unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace host
}  // namespace qvmail
