/*
 * Adds fetched messages to a Maildir or an mbox and keeps the unique ids stored per account in a
 * small text file beside them. A message passes through Begin, Write and Commit; its id joins the
 * in-memory set at Commit and reaches the disk at Finish. The first Begin of a session writes an S
 * line to the state file, and Finish removes it in the same rename that adds the ids. An S line
 * met by Open thus means that messages may be ahead of the recorded ids: the Maildir store reads
 * ids back from file names, the mbox store truncates to the offset in that line.
 */
#include "store/mail_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace qvmail {
namespace store {

// "/a/b" gives "/a" and "/box" gives "/": without the special case a file in the root would give
// an empty name, which SyncDirectory could not open.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

constexpr char kStateHeader[] = "qvmail-uidl 1";
constexpr char kStateName[] = ".qvmail-uidl";
constexpr size_t kWriteBuffer = 65536;
// Marks the file names of this store's Maildir messages: the hex form of the unique id follows.
constexpr char kUidTag[] = ",U=";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// An account text as one word of the state file.
int HexDigitOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes blanks, control bytes, '%' and non-ASCII bytes so that the text stays one word for the
// >> parsing in LoadState: "a b" becomes "a%20b". Empty text becomes a lone "%", since an empty
// word would vanish from its line.
std::string EncodeWord(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == '%' || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.empty() ? "%" : out;
}

std::string DecodeWord(const std::string& word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    // A '%' without two hex digits after it is dropped, which also turns the lone "%" of
    // EncodeWord back into empty text.
    if (word[i] == '%' && i + 2 < word.size()) {
      const int hi = HexDigitOf(word[i + 1]), lo = HexDigitOf(word[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    if (word[i] != '%') out += word[i];
  }
  return out;
}

// Hex keeps a '/', ':' or ',' of the unique id out of the file name: "a/1" becomes "612f31".
std::string HexOf(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The unique id in a Maildir file name of ours; false for any other name.
bool UidOfName(const std::string& name, std::string* uid) {
  const size_t at = name.find(kUidTag);
  if (at == std::string::npos) return false;
  uid->clear();
  // Takes two digits at a time up to the end of the name or to a ',' or ':', such as starts the
  // flags a mail reader appends: ",U=6131:2,S" gives "a1". An odd digit or a byte that is not hex
  // rejects the name.
  for (size_t i = at + std::strlen(kUidTag); i + 1 < name.size() + 1; i += 2) {
    if (i >= name.size() || name[i] == ',' || name[i] == ':') return true;
    if (i + 1 >= name.size()) return false;
    const int hi = HexDigitOf(name[i]), lo = HexDigitOf(name[i + 1]);
    if (hi < 0 || lo < 0) return false;
    uid->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Collects the names first, so that Open can unlink files while going through them. A directory
// that cannot be opened looks like an empty one.
std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

// A write may take fewer bytes than asked or be interrupted by a signal, so the loop moves past
// what was taken and retries on EINTR. On false, part of the data may already be in the file.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A file descriptor with a write buffer; closes on destruction.
class BufferedFile {
 public:
  ~BufferedFile() { Close(); }
  void Adopt(int fd) {
    Close();
    fd_ = fd;
    failed_ = false;
  }
  int fd() const { return fd_; }
  bool Write(const char* data, size_t size) {
    if (failed_) return false;
    // Held bytes must leave first to keep the order: with 60000 held, a piece of 10000 would pass
    // 65536, so the 60000 are written and the 10000 held. A piece of 65536 or more then goes
    // straight to the file, the buffer being empty by now.
    if (buffer_.size() + size > kWriteBuffer && !Flush()) return false;
    if (size >= kWriteBuffer) {
      if (!WriteAll(fd_, data, size)) failed_ = true;
      return !failed_;
    }
    buffer_.append(data, size);
    return true;
  }
  bool Flush() {
    if (failed_) return false;
    if (!buffer_.empty() && !WriteAll(fd_, buffer_.data(), buffer_.size())) failed_ = true;
    buffer_.clear();
    return !failed_;
  }
  bool Sync() { return Flush() && ::fsync(fd_) == 0; }
  void Discard() { buffer_.clear(); }
  // Drops bytes still in the buffer without writing them; whoever wants them kept calls Sync
  // first.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  bool failed() const { return failed_; }

 private:
  int fd_ = -1;
  // Stays set after a failed write, so that later Write, Flush and Sync calls fail too until Adopt
  // takes a new descriptor.
  bool failed_ = false;
  std::string buffer_;
};

class FileSink : public ByteSink {
 public:
  explicit FileSink(BufferedFile* file) : file_(file) {}
  bool Write(const char* data, size_t size) override { return file_->Write(data, size); }

 private:
  BufferedFile* file_;
};

std::string HostPart() {
  // One byte is held back from gethostname so that even a cut name ends in a zero.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string out;
  for (const char* p = name; *p != '\0'; ++p) {
    // '/' would split the path and ':' starts the flags of a Maildir name, so both become octal
    // escapes.
    if (*p == '/') {
      out += "\\057";
    } else if (*p == ':') {
      out += "\\072";
    } else {
      out += *p;
    }
  }
  return out;
}

// ---- Maildir -------------------------------------------------------------------------------

class MaildirStore : public MailStore {
 public:
  // The base is initialized before dir_, so it reads `dir` before the move empties it.
  MaildirStore(std::string dir, std::string account)
      : MailStore(dir + "/" + kStateName, std::move(account)), dir_(std::move(dir)) {}

  bool Open(std::string* error) {
    // The empty suffix comes first because the three subdirectories need their parent. mkdir
    // reports EEXIST for a plain file too, hence the stat that follows.
    for (const char* sub : {"", "/tmp", "/new", "/cur"}) {
      const std::string path = dir_ + sub;
      if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = Errno("cannot create " + path);
        return false;
      }
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = path + " is not a directory";
        return false;
      }
    }
    int64_t session = -1;
    if (!LoadState(&session, error)) return false;
    if (session >= 0) {
      // A session that did not finish: what it committed is in new/ or cur/ under names that
      // carry the unique ids; what it left in tmp/ was never stored.
      for (const char* sub : {"/new", "/cur"}) {
        std::string uid;
        for (const std::string& name : ListDirectory(dir_ + sub)) {
          if (UidOfName(name, &uid)) RecordForSession(uid);
        }
      }
      std::string uid;
      for (const std::string& name : ListDirectory(dir_ + "/tmp")) {
        if (UidOfName(name, &uid)) ::unlink((dir_ + "/tmp/" + name).c_str());
      }
      // Recovered ids and the removal of the S line reach the disk in one rename. If the process
      // is killed before it, the next Open finds the S line again and repeats the scan.
      if (!SaveState(-1, error)) return false;
    }
    return true;
  }

  bool Begin(const std::string& uid, std::string* error) override {
    Abort();
    if (!session_open_) {
      // The S line must be on disk before the first file is created, or a kill would leave
      // messages in new/ whose ids the next Open does not collect. The 0 is merely a value that is
      // not negative; this store has no offset to keep.
      if (!SaveState(0, error)) return false;
      session_open_ = true;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    static const std::string host = HostPart();
    // Two messages begun in the same microsecond still differ in the counter. Should the name
    // exist all the same, O_EXCL below makes the open fail instead of overwriting.
    name_ = std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_usec) + "P" +
            std::to_string(getpid()) + "Q" + std::to_string(++sequence_) + "." + host + kUidTag +
            HexOf(uid);
    const std::string path = dir_ + "/tmp/" + name_;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = Errno("cannot create " + path);
      name_.clear();
      return false;
    }
    file_.Adopt(fd);
    uid_ = uid;
    return true;
  }

  bool Write(const char* data, size_t size) override {
    return !name_.empty() && file_.Write(data, size);
  }

  bool Commit(std::string* error) override {
    if (name_.empty()) {
      *error = "no message begun";
      return false;
    }
    const std::string tmp = dir_ + "/tmp/" + name_;
    // The data is synced before the rename, so that a name in new/ does not appear for contents
    // still missing from the disk.
    if (!file_.Sync()) {
      *error = Errno("cannot write " + tmp);
      // Comes after the error text is built, because the calls in Abort may change errno.
      Abort();
      return false;
    }
    file_.Close();
    const std::string target = dir_ + "/new/" + name_;
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      *error = Errno("cannot move " + tmp + " into new/");
      Abort();
      return false;
    }
    // With name_ empty, Abort no longer has a file to unlink and Write refuses further bytes.
    name_.clear();
    if (!SyncDirectory(dir_ + "/new", error)) return false;
    Record(uid_);
    return true;
  }

  void Abort() override {
    if (name_.empty()) return;
    file_.Close();
    ::unlink((dir_ + "/tmp/" + name_).c_str());
    name_.clear();
  }

  // Called here because the base destructor could no longer reach this override.
  ~MaildirStore() override { Abort(); }

 private:
  std::string dir_;
  std::string name_;  // the message begun, in tmp/
  std::string uid_;
  BufferedFile file_;
  uint64_t sequence_ = 0;
};

// ---- mbox ----------------------------------------------------------------------------------

class MboxStore : public MailStore {
 public:
  MboxStore(const std::string& path, std::string account)
      : MailStore(path + kStateName, std::move(account)),
        path_(path),
        sink_(&file_),
        quoter_(&sink_) {}

  bool Open(std::string* error) {
    // O_APPEND makes each write land at the current end, so after a truncation the next entry
    // starts at the cut and leaves no gap of zeros.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = Errno("cannot open " + path_);
      return false;
    }
    file_.Adopt(fd);
    // Taken before the state is read and held while file_ keeps the descriptor open. LOCK_NB makes
    // a second opener fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      *error = Errno("cannot lock " + path_);
      return false;
    }
    int64_t session = -1;
    if (!LoadState(&session, error)) return false;
    if (session >= 0) {
      // The entries appended by a session that did not finish go: the server still has them.
      struct stat st;
      // If the session began at 1000 bytes and added entries of 300 and 200, the file is cut from
      // 1500 to 1000. A shorter file is left alone, since ftruncate would pad it with zeros.
      if (::fstat(fd, &st) == 0 && st.st_size > session &&
          (::ftruncate(fd, static_cast<off_t>(session)) != 0 || ::fsync(fd) != 0)) {
        *error = Errno("cannot cut " + path_ + " back");
        return false;
      }
      // Follows the synced cut: in the other order a kill in between would leave the entries with
      // neither their ids nor the offset on record.
      if (!SaveState(-1, error)) return false;
    }
    return true;
  }

  bool Begin(const std::string& uid, std::string* error) override {
    Abort();
    struct stat st;
    if (::fstat(file_.fd(), &st) != 0) {
      *error = Errno("cannot read " + path_);
      return false;
    }
    if (!session_open_) {
      // Saved once per session, while entry_start_ moves with each message: Abort takes back one
      // entry, the next Open the whole unfinished session.
      if (!SaveState(st.st_size, error)) return false;
      session_open_ = true;
    }
    entry_start_ = st.st_size;
    open_ = true;
    uid_ = uid;
    // A fresh quoter forgets what an aborted message left held.
    quoter_ = MboxQuoter(&sink_);
    char date[64] = {};
    const time_t now = time(nullptr);
    struct tm tm_now;
    gmtime_r(&now, &tm_now);
    strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm_now);
    // Goes straight to file_, because the quoter would turn this separator into ">From ".
    const std::string from = std::string("From MAILER-DAEMON ") + date + "\n";
    return file_.Write(from.data(), from.size());
  }

  bool Write(const char* data, size_t size) override { return open_ && quoter_.Write(data, size); }

  bool Commit(std::string* error) override {
    if (!open_) {
      *error = "no message begun";
      return false;
    }
    // Held bytes go out first, or last_byte would not reflect them. A message "x" is then followed
    // by two line feeds, "x\n" by one.
    bool ok = quoter_.Finish();
    // An entry ends with its line end and one empty line.
    if (ok && quoter_.last_byte() != '\n') ok = file_.Write("\n", 1);
    if (ok) ok = file_.Write("\n", 1);
    if (!ok || !file_.Sync()) {
      *error = Errno("cannot append to " + path_);
      Abort();
      return false;
    }
    open_ = false;
    Record(uid_);
    return true;
  }

  void Abort() override {
    if (!open_) return;
    open_ = false;
    // Without this the buffered rest of the dropped entry would be written in front of the next
    // one.
    file_.Discard();
    if (::ftruncate(file_.fd(), static_cast<off_t>(entry_start_)) == 0) ::fsync(file_.fd());
  }

  // Drops just the message in progress. Without a Finish the S line stays, and the next Open also
  // cuts off what this session committed.
  ~MboxStore() override { Abort(); }

 private:
  std::string path_;
  // sink_ points to file_ and quoter_ to sink_, so the store must stay at one address.
  BufferedFile file_;
  FileSink sink_;
  MboxQuoter quoter_;
  bool open_ = false;
  int64_t entry_start_ = 0;
  std::string uid_;
};

}  // namespace

// ---- MboxQuoter --------------------------------------------------------------------------

bool MboxQuoter::Emit(const char* data, size_t size) {
  if (size == 0) return true;
  last_ = data[size - 1];
  return out_->Write(data, size);
}

// Passes on the held '>' bytes and then the matched part of "From ", in the order they came in.
bool MboxQuoter::Flush() {
  static const char kFrom[] = "From ";
  for (; held_gt_ > 0; --held_gt_) {
    if (!Emit(">", 1)) return false;
  }
  const size_t from = held_from_;
  held_from_ = 0;
  return Emit(kFrom, from);
}

// Holds back a line start across calls until it is decided. ">Fro" emits nothing and leaves one
// '>' and three letters held; "m x\n" completes the match, so the extra '>' goes out, then the
// held bytes, giving ">>From x\n".
bool MboxQuoter::Write(const char* data, size_t size) {
  static const char kFrom[] = "From ";
  const char* p = data;
  const char* const end = data + size;
  while (p < end) {
    if (line_start_) {
      // Holding the start of a line while it may still become ">*From ".
      const char c = *p;
      if (held_from_ == 0 && c == '>') {
        ++held_gt_;
        ++p;
        continue;
      }
      if (c == kFrom[held_from_]) {
        ++held_from_;
        ++p;
        if (held_from_ == 5) {
          if (!Emit(">", 1) || !Flush()) return false;
          line_start_ = false;
        }
        continue;
      }
      // The byte that broke the match is not consumed; the next pass sends it on with the rest of
      // the line. "Fresh" gives "Fr" here and "esh" there.
      if (!Flush()) return false;
      line_start_ = false;
      continue;
    }
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    const char* stop = lf == nullptr ? end : static_cast<const char*>(lf) + 1;
    if (!Emit(p, static_cast<size_t>(stop - p))) return false;
    p = stop;
    if (lf != nullptr) line_start_ = true;
  }
  return true;
}

bool MboxQuoter::Finish() {
  const bool ok = Flush();
  line_start_ = true;
  return ok;
}

// ---- MailStore -----------------------------------------------------------------------------

MailStore::MailStore(std::string state_path, std::string account)
    : state_path_(std::move(state_path)), account_(EncodeWord(account)) {}

MailStore::~MailStore() = default;

std::unique_ptr<MailStore> MailStore::OpenMaildir(const std::string& dir,
                                                  const std::string& account, std::string* error) {
  auto store = std::make_unique<MaildirStore>(dir, account);
  if (!store->Open(error)) return nullptr;
  return store;
}

std::unique_ptr<MailStore> MailStore::OpenMbox(const std::string& path, const std::string& account,
                                               std::string* error) {
  auto store = std::make_unique<MboxStore>(path, account);
  // Destroying the store after a failed Open closes the descriptor and so gives up the lock.
  if (!store->Open(error)) return nullptr;
  return store;
}

bool MailStore::LoadState(int64_t* session_offset, std::string* error) {
  *session_offset = -1;
  std::ifstream in(state_path_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return true;
    *error = Errno("cannot read " + state_path_);
    return false;
  }
  std::string line;
  if (!std::getline(in, line) || line != kStateHeader) {
    *error = state_path_ + " is not a UIDL state file";
    return false;
  }
  std::string session_account;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, account, value;
    if (!(words >> kind >> account >> value)) continue;  // a torn or unknown line
    if (kind == "S") {
      *session_offset = std::strtoll(value.c_str(), nullptr, 10);
      session_account = account;
    } else if (kind == "U" && account == account_) {
      // Account words are compared in their encoded form, as account_ holds it; just the id is
      // decoded.
      uids_.insert(DecodeWord(value));
    } else if (kind == "U") {
      other_lines_ += line + "\n";
    }
  }
  session_account_ = session_account;
  return true;
}

void MailStore::RecordForSession(const std::string& uid) {
  if (uid.empty()) return;
  // What a session of another account committed is that account's.
  if (session_account_.empty() || session_account_ == account_) {
    uids_.insert(uid);
  } else {
    other_lines_ += "U " + session_account_ + " " + EncodeWord(uid) + "\n";
  }
}

bool MailStore::SaveState(int64_t session_offset, std::string* error) {
  std::string text = std::string(kStateHeader) + "\n";
  if (session_offset >= 0) text += "S " + account_ + " " + std::to_string(session_offset) + "\n";
  text += other_lines_;
  for (const std::string& uid : uids_) text += "U " + account_ + " " + EncodeWord(uid) + "\n";
  // Sits in the same directory as the state file, so the rename stays within one file system and
  // replaces the old state in one step.
  const std::string tmp = state_path_ + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Errno("cannot write " + tmp);
    return false;
  }
  const bool written = WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), state_path_.c_str()) != 0) {
    *error = Errno("cannot write " + state_path_);
    ::unlink(tmp.c_str());
    return false;
  }
  return SyncDirectory(DirOf(state_path_), error);
}

// On failure session_open_ stays true, so Finish can be called again and a following Begin does
// not save a new session offset.
bool MailStore::Finish(std::string* error) {
  Abort();
  if (!SaveState(-1, error)) return false;
  session_open_ = false;
  return true;
}

bool SyncDirectory(const std::string& dir, std::string* error) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    if (fd >= 0) ::close(fd);
    *error = Errno("cannot sync " + dir);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace store
}  // namespace qvmail
