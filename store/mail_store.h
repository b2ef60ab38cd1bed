// Local mail stores that fetched messages go into: a Maildir or an mbox (the mboxrd form),
// each with the UIDL state of the accounts fetched into it, kept in the destination.
//
// Durability contract. Commit returns true only once the message is safely stored: for a
// Maildir, written to tmp/, fsync'ed, renamed into new/ and new/ fsync'ed; for an mbox,
// appended and fsync'ed. Finish writes the UIDL state atomically (a temporary file, fsync,
// rename, fsync of the directory). A session interrupted at any point (the process killed)
// leaves no message stored twice and none lost once the next Open has run: Open records the
// Maildir messages a killed session committed (their names carry their unique ids), removes
// its unfinished tmp/ files, and cuts an mbox back to its size when that session began (the
// server still holds those messages: nothing is deleted on a POP3 server before QUIT, which
// comes only after Finish).
#ifndef QVMAIL_STORE_MAIL_STORE_H_
#define QVMAIL_STORE_MAIL_STORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "framework/byte_sink.h"

namespace qvmail {
namespace store {

// Quotes "From " lines as mboxrd wants: a line that starts with any number of '>' and then
// "From " gains one more '>'. Fed the message in pieces cut anywhere; Finish passes on what
// it still holds. Pure: writes to `out`.
class MboxQuoter {
 public:
  explicit MboxQuoter(ByteSink* out) : out_(out) {}
  bool Write(const char* data, size_t size);
  bool Finish();  // the held start of a last line; the quoter is then at a line start again
  // The last byte passed on (0 before any): an entry must end with a line feed.
  char last_byte() const { return last_; }

 private:
  bool Emit(const char* data, size_t size);
  bool Flush();
  ByteSink* out_;
  bool line_start_ = true;
  size_t held_gt_ = 0;    // '>' bytes at the start of the line, held
  size_t held_from_ = 0;  // bytes of "From " matched after them, held
  char last_ = 0;
};

class MailStore : public ByteSink {
 public:
  ~MailStore() override;
  // Opens (creating it, mode 0700 / 0600, when missing) a Maildir `dir` or an mbox file
  // `path`, locked for this process (an mbox) and with the UIDL state of `account` (a text
  // naming the server mailbox, e.g. "user@host:port"). Null with *error on failure.
  static std::unique_ptr<MailStore> OpenMaildir(const std::string& dir, const std::string& account,
                                                std::string* error);
  static std::unique_ptr<MailStore> OpenMbox(const std::string& path, const std::string& account,
                                             std::string* error);

  // True when a message with unique id `uid` of this account was stored here before.
  bool Contains(const std::string& uid) const { return uids_.count(uid) != 0; }
  size_t recorded() const { return uids_.size(); }

  // Begins one message, recorded under `uid` (empty: not recorded) once committed. The bytes
  // are the message's own (line ends as received); the store adds what its format wants.
  virtual bool Begin(const std::string& uid, std::string* error) = 0;
  bool Write(const char* data, size_t size) override = 0;
  virtual bool Commit(std::string* error) = 0;
  // Drops the message begun (nothing of it stays).
  virtual void Abort() = 0;
  // Writes the UIDL state and ends the session (later messages begin a new one).
  bool Finish(std::string* error);

  // Where the state is kept.
  const std::string& state_path() const { return state_path_; }

 protected:
  MailStore(std::string state_path, std::string account);
  // Loads the state file (absent: empty). Sets *session_offset to the offset of an
  // interrupted session of an mbox (-1: none). False with *error when it cannot be read.
  bool LoadState(int64_t* session_offset, std::string* error);
  // Writes the state atomically; with `session_offset` >= 0, marks a session as begun.
  bool SaveState(int64_t session_offset, std::string* error);
  void Record(const std::string& uid) {
    if (!uid.empty()) uids_.insert(uid);
  }
  // Records a message that the interrupted session found by LoadState committed.
  void RecordForSession(const std::string& uid);
  bool session_open_ = false;

 private:
  std::string state_path_;
  std::string account_;
  std::set<std::string> uids_;
  // The other accounts' lines, kept as they are.
  std::string other_lines_;
  std::string session_account_;  // of an interrupted session, as LoadState found it
};

// The directory part of `path` ("." for a bare name).
std::string DirOf(const std::string& path);
// Fsyncs the directory `dir` (the entry of a file created or renamed in it).
bool SyncDirectory(const std::string& dir, std::string* error);

}  // namespace store
}  // namespace qvmail

#endif  // QVMAIL_STORE_MAIL_STORE_H_
