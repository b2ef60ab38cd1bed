// A retrieved message saved as it arrives (`qvmail pop retr --save`): into FILE.part (mode
// 0600), made durable and renamed to FILE only once the message came whole; into a name that is
// no regular file as it is; onto standard output for "-".
//
// The bytes are written in large blocks. While the message arrives, a thread of its own makes
// what is written so far durable (fdatasync after every block written, one at a time: requests
// that come while one runs are served by the next), so that the device's work runs beside the
// network's instead of after it: the final sync, when the message is whole, has little left.
// Any failure of those syncs fails the save, even when the final one succeeds (the kernel
// reports a write-back error only once per open file).
#ifndef QVMAIL_HOST_SAVED_MESSAGE_H_
#define QVMAIL_HOST_SAVED_MESSAGE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/byte_sink.h"

namespace qvmail {
namespace host {

class SavedMessage : public ByteSink {
 public:
  // What makes a file's data durable: fdatasync(2); a test puts one that fails.
  using SyncFunction = int (*)(int fd);
  // A sync is asked for each time this much more was written (one runs at a time).
  static constexpr uint64_t kSyncStep = 256u << 10;
  static constexpr size_t kBlock = 256u << 10;

  explicit SavedMessage(SyncFunction sync = nullptr);
  ~SavedMessage() override;
  SavedMessage(const SavedMessage&) = delete;
  SavedMessage& operator=(const SavedMessage&) = delete;

  bool Open(const std::string& path, std::string* error);
  bool Write(const char* data, size_t size) override;
  // The message is whole: written out, made durable and put in place. False (with the reason)
  // when any of it failed: nothing is then left under either name, unless only the sync of the
  // directory failed (the file is in place, but its name may not survive a crash).
  bool Close(std::string* error);
  // The message is not whole: the partial file goes.
  void Discard();

 private:
  bool Flush();
  bool WriteOut(const char* data, size_t size);
  void RequestSync();
  // Ends the background syncs; returns the errno of the first that failed (0 for none).
  int StopSyncing();
  void SyncLoop(int fd);

  SyncFunction sync_;
  std::string path_, temp_;
  int fd_ = -1;
  int failed_errno_ = 0;
  bool direct_ = false;  // fd_ is the named file itself, not a file to rename
  std::unique_ptr<char[]> block_;
  size_t used_ = 0;
  uint64_t written_ = 0, sync_asked_at_ = 0;

  std::thread syncer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool sync_pending_ = false, stop_ = false;
  int sync_errno_ = 0;
};

}  // namespace host
}  // namespace qvmail

#endif  // QVMAIL_HOST_SAVED_MESSAGE_H_
