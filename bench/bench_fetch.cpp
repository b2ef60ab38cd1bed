// Whole-mailbox fetches into a Maildir: our POP3 control's batch retrieval (pipelined, and one
// command at a time) storing through store/, against a raw-socket floor that pipelines the
// same way and libcurl, one RETR at a time, in one session (Python's poplib is in anchors.py).
// Every client stores every message the same way: written to tmp/, fsync'ed, renamed into
// new/, new/ fsync'ed. The delayed work goes through bench/delay_proxy (20 ms each way), as a
// real network would.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "pop/pop_ctrl.h"
#include "store/mail_store.h"
#include "transport/sound.h"

namespace qvbench {
namespace {

namespace fs = std::filesystem;
using qvmail::CQVPOPCtrl;

// The mailboxes the fetch works read; scripts/bench seeds them from the files of
// WriteFetchMessages (fetch.env says how many of each).
constexpr Account kFetchSmallAccount = {"frank", "frankpw"};  // count_small × 2 KB
constexpr Account kFetchLargeAccount = {"grace", "gracepw"};  // count_large × 1 MB
constexpr Account kFetchHugeAccount = {"heidi", "heidipw"};   // one of 30 MB

struct FetchSizes {
  size_t count_small, size_small;
  size_t count_large, size_large;
  size_t size_huge;
  size_t count_delayed;  // the first messages of the small mailbox, through the proxy
};
const FetchSizes& GetFetchSizes() {
  static const FetchSizes full = {1000, 2048, 100, 1024 * 1024, 30 * 1024 * 1024, 100};
  static const FetchSizes smoke = {20, 2048, 3, 64 * 1024, 256 * 1024, 5};
  return Smoke() ? smoke : full;
}

uint16_t ProxyPort() {
  const char* text = std::getenv("QVBENCH_PROXY_PORT");
  const int port = text == nullptr ? 0 : std::atoi(text);
  if (port <= 0 || port > 65535) Fail("QVBENCH_PROXY_PORT is not set");
  return static_cast<uint16_t>(port);
}

// A Maildir of the case's own under work_dir, emptied before every repetition (untimed).
std::string FreshMaildir(const char* client) {
  const std::string dir = GetServers().work_dir + "/maildir-" + client;
  std::error_code error;
  fs::remove_all(dir, error);
  for (const char* sub : {"", "/tmp", "/new", "/cur"}) fs::create_directories(dir + sub, error);
  return dir;
}

size_t CountFiles(const std::string& dir) {
  std::error_code error;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    ++n;
  }
  return n;
}

// The floor's and libcurl's Maildir writing: the same durability steps as store/.
class MaildirFile {
 public:
  MaildirFile(const std::string& dir, size_t n) : dir_(dir), name_(std::to_string(n) + ".bench") {
    fd_ = open((dir_ + "/tmp/" + name_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) Fail("cannot create a Maildir file");
  }
  int* fd() { return &fd_; }
  void Write(const char* data, size_t size) {
    if (write(fd_, data, size) != static_cast<ssize_t>(size)) Fail("cannot write a message");
  }
  void Commit() {
    if (fsync(fd_) != 0 || close(fd_) != 0) Fail("cannot sync a message");
    fd_ = -1;
    if (rename((dir_ + "/tmp/" + name_).c_str(), (dir_ + "/new/" + name_).c_str()) != 0) {
      Fail("cannot rename a message");
    }
    std::string error;
    if (!qvmail::store::SyncDirectory(dir_ + "/new", &error)) Fail(error);
  }

 private:
  std::string dir_, name_;
  int fd_;
};

// Stores every message of the batch, counting bytes.
class StoreHandler : public qvmail::PopBatchHandler {
 public:
  explicit StoreHandler(qvmail::store::MailStore& store) : store_(store) {}
  qvmail::ByteSink* OpenMessage(int32_t number) override {
    std::string error;
    if (!store_.Begin(std::to_string(number), &error)) Fail(error);
    return &counter_;
  }
  bool CloseMessage(int32_t, int16_t status) override {
    std::string error;
    if (status != 0 || !store_.Commit(&error)) Fail("a message was not stored: " + error);
    ++stored;
    return false;
  }
  void Deleted(int32_t, int16_t) override {}
  size_t stored = 0;
  uint64_t bytes = 0;

 private:
  class Counter : public qvmail::ByteSink {
   public:
    explicit Counter(StoreHandler& h) : h_(h) {}
    bool Write(const char* data, size_t size) override {
      h_.bytes += size;
      return h_.store_.Write(data, size);
    }

   private:
    StoreHandler& h_;
  };
  qvmail::store::MailStore& store_;
  Counter counter_{*this};
};

qvmail::SilentSoundPlayer g_silent;

void QvmailFetch(benchmark::State& state, const Account& account, size_t count, bool delayed,
                 size_t window, const char* client) {
  std::vector<int32_t> numbers;
  for (size_t i = 1; i <= count; ++i) numbers.push_back(static_cast<int32_t>(i));
  const uint16_t port = delayed ? ProxyPort() : GetServers().pop3_port;
  MemoryProbe probe;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshMaildir(client);
    state.ResumeTiming();
    CQVPOPCtrl pop(qvmail::PlatformSocketLayer(), &g_silent);
    pop.OnResetState();
    pop.SetHostName(GetServers().host);
    pop.SetMailPort(static_cast<int16_t>(port));
    pop.SetUserName(account.user);
    pop.SetPassword(account.password);
    pop.SetFastReply(true);
    pop.SetRecvTimeout(20000);
    pop.SetMessageSizeLimit(65536);  // as qvmail pop fetch: the messages stream to the store
    if (pop.ConnectToPOPServer() == 0 || pop.USER() != 0 || pop.PASS() != 0) Fail("login");
    std::string error;
    auto store = qvmail::store::MailStore::OpenMaildir(dir, "bench", &error);
    if (!store) Fail(error);
    StoreHandler handler(*store);
    if (pop.RetrieveBatch(numbers, window, handler) != 0) Fail("RetrieveBatch failed");
    if (!store->Finish(&error)) Fail(error);
    pop.QUIT();
    if (handler.stored != count) Fail("not every message was stored");
    bytes = handler.bytes;
  }
  if (CountFiles(GetServers().work_dir + "/maildir-" + client + "/new") != count) {
    Fail("the Maildir does not hold every message");
  }
  Report(state, probe, static_cast<double>(bytes), static_cast<double>(count));
}

// The floor's fetch makes the same exchange as RetrieveBatch: the first `window` RETR commands
// in one write, then, after each message is stored, the next command, so the server always
// has commands ahead of it. The replies go to the files as they arrive, status line and
// dot-stuffing included: the floor looks for where a reply ends and nothing else. It writes
// each read's part of a message at once (no buffering) and, unlike store/, keeps no state
// file, so it does no more than our client.
void FloorFetch(benchmark::State& state, const Account& account, size_t count, size_t window) {
  MemoryProbe probe;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshMaildir("floor");
    state.ResumeTiming();
    RawConnection c(GetServers().host, GetServers().pop3_port);
    FloorLogin(c, account);
    bytes = 0;
    size_t next = 1;
    std::string commands;
    for (; next <= count && next <= window; ++next) {
      commands += "RETR " + std::to_string(next) + "\r\n";
    }
    c.SendAll(commands);
    for (size_t n = 1; n <= count; ++n) {
      MaildirFile file(dir, n);
      bytes += c.ReadNextMultiLine([&](const char* data, size_t size) { file.Write(data, size); });
      file.Commit();
      if (next <= count) c.SendAll("RETR " + std::to_string(next++) + "\r\n");
    }
    c.SendAll("QUIT\r\n");
    c.ReadLine();
  }
  Report(state, probe, static_cast<double>(bytes), static_cast<double>(count));
}

const bool kCurlInit = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();

size_t CurlToFd(char* data, size_t size, size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  return write(fd, data, size * count) == static_cast<ssize_t>(size * count) ? size * count : 0;
}

void CurlFetch(benchmark::State& state, const Account& account, size_t count, bool delayed) {
  if (!kCurlInit) Fail("curl_global_init failed");
  const uint16_t port = delayed ? ProxyPort() : GetServers().pop3_port;
  MemoryProbe probe;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshMaildir("curl");
    state.ResumeTiming();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) Fail("curl_easy_init failed");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERNAME, account.user);
    curl_easy_setopt(easy, CURLOPT_PASSWORD, account.password);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CurlToFd);
    for (size_t n = 1; n <= count; ++n) {
      MaildirFile file(dir, n);
      const std::string url =
          "pop3://" + GetServers().host + ":" + std::to_string(port) + "/" + std::to_string(n);
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, file.fd());
      const CURLcode rc = curl_easy_perform(easy);
      if (rc != CURLE_OK) Fail(std::string("RETR: ") + curl_easy_strerror(rc));
      file.Commit();
    }
    curl_easy_cleanup(easy);  // QUIT
  }
  Report(state, probe, 0, static_cast<double>(count));
}

const FetchSizes& S() { return GetFetchSizes(); }

// Commands ahead of their replies, as qvmail pop fetch sends them.
constexpr size_t kWindow = 32;

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

const Registrar kRegistrars[] = {
    {"j_fetch_1000x2k", "qvmail",
     [](benchmark::State& s) {
       QvmailFetch(s, kFetchSmallAccount, S().count_small, false, kWindow, "qvmail");
     },
     20},
    {"j_fetch_1000x2k", "floor",
     [](benchmark::State& s) { FloorFetch(s, kFetchSmallAccount, S().count_small, kWindow); }, 20},
    {"j_fetch_1000x2k", "curl",
     [](benchmark::State& s) { CurlFetch(s, kFetchSmallAccount, S().count_small, false); }, 20},
    {"k_fetch_100x1m", "qvmail",
     [](benchmark::State& s) {
       QvmailFetch(s, kFetchLargeAccount, S().count_large, false, kWindow, "qvmail");
     },
     20},
    {"k_fetch_100x1m", "floor",
     [](benchmark::State& s) { FloorFetch(s, kFetchLargeAccount, S().count_large, kWindow); }, 20},
    {"k_fetch_100x1m", "curl",
     [](benchmark::State& s) { CurlFetch(s, kFetchLargeAccount, S().count_large, false); }, 20},
    {"l_fetch_100x2k_delayed", "qvmail",
     [](benchmark::State& s) {
       QvmailFetch(s, kFetchSmallAccount, S().count_delayed, true, kWindow, "qvmail");
     },
     5},
    {"l_fetch_100x2k_delayed", "qvmail_serial",
     [](benchmark::State& s) {
       QvmailFetch(s, kFetchSmallAccount, S().count_delayed, true, 1, "qvmail_serial");
     },
     3},
    {"l_fetch_100x2k_delayed", "curl",
     [](benchmark::State& s) { CurlFetch(s, kFetchSmallAccount, S().count_delayed, true); }, 3},
    {"m_fetch_30m", "qvmail",
     [](benchmark::State& s) { QvmailFetch(s, kFetchHugeAccount, 1, false, kWindow, "qvmail"); },
     5},
};

}  // namespace

// The messages of the fetch mailboxes and their counts, for scripts/bench.
void WriteFetchMessages(const std::string& dir) {
  const FetchSizes& s = GetFetchSizes();
  if (!WriteText(dir + "/fetch_small.eml", MailboxMessage(s.size_small)) ||
      !WriteText(dir + "/fetch_large.eml", MailboxMessage(s.size_large)) ||
      !WriteText(dir + "/fetch_huge.eml", MailboxMessage(s.size_huge)) ||
      !WriteText(dir + "/fetch.env", "fetch_small=" + std::to_string(s.count_small) +
                                         "\nfetch_large=" + std::to_string(s.count_large) +
                                         "\nfetch_delayed=" + std::to_string(s.count_delayed) +
                                         "\n")) {
    Fail("cannot write the fetch messages");
  }
}

}  // namespace qvbench
