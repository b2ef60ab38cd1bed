// Shared pieces of the benchmarks: where the servers are, the sizes of the work, the messages,
// the memory probe, a raw loopback connection, and the registry through which each client file
// adds its cases. Every case is run in a process of its own by scripts/bench, so that its peak
// memory is its own.
#ifndef QVMAIL_BENCH_BENCH_COMMON_H_
#define QVMAIL_BENCH_BENCH_COMMON_H_

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvbench {

// The servers scripts/bench started, from the environment (QVMAIL_POP3_PORT, QVMAIL_SMTP_PORT,
// QVBENCH_SINK_PORT) and the directories it prepared (QVBENCH_DATA_DIR, QVBENCH_WORK_DIR).
struct Servers {
  std::string host = "127.0.0.1";
  uint16_t pop3_port = 0;        // dovecot
  uint16_t exim_port = 0;        // exim, for the list expansion
  uint16_t sink_port = 0;        // bench/smtp_sink, for every send
  uint16_t pop3s_port = 0;       // dovecot, TLS from the connect (QVMAIL_POP3S_PORT)
  uint16_t submission_port = 0;  // exim, STARTTLS and AUTH (QVMAIL_SUBMISSION_PORT)
  std::string ca_file;           // the peers' CA, which every TLS client trusts (QVMAIL_TLS_CA)
  std::string data_dir;          // the messages written by --write-messages
  std::string work_dir;          // scratch space: capture files
};
const Servers& GetServers();

// The amount of work of each case; --smoke (QVBENCH_SMOKE=1) makes everything tiny.
struct Sizes {
  size_t session_message;  // (a), (d), (e): about 2 KB
  size_t medium_message;   // (b): about 900 KB
  size_t large_message;    // (c): about 20 MB
  size_t burst_count;      // (e): messages, one connection each
  size_t data_body;        // (f): about 10 MB
  size_t list_members;     // (g): members of the expanded list
  size_t text_small;       // (h): 1 MB
  size_t text_large;       // (h): 10 MB
  size_t cli_medium;       // (i): the command lines' 1 MB retrieval
  size_t cli_huge;         // (i): the command lines' 100 MB retrieval
};
bool Smoke();
const Sizes& GetSizes();

// The mailboxes scripts/bench seeds, one message each.
struct Account {
  const char* user;
  const char* password;
};
constexpr Account kSessionAccount = {"alice", "alicepw"};  // the 2 KB message
constexpr Account kMediumAccount = {"bob", "bobpw"};       // the 900 KB message
constexpr Account kLargeAccount = {"carol", "carolpw"};    // the 20 MB message
constexpr Account kCliMediumAccount = {"dave", "davepw"};  // the command lines' 1 MB message
constexpr Account kCliHugeAccount = {"erin", "erinpw"};    // the command lines' 100 MB message
constexpr char kListName[] = "bigteam";                    // the alias of list_members members
constexpr char kSender[] = "bench@test.example";
// Recipient, CC and BC of the sends: three RCPT commands.
constexpr char kRecipient[] = "alice@test.example";
constexpr char kCc[] = "bob@test.example";
constexpr char kBc[] = "carol@test.example";
constexpr char kSubject[] = "Benchmark message";
constexpr char kDomain[] = "bench.test";

// Deterministic message texts. A mailbox message is in the on-disk form (LF line ends) with a
// header block; a body has CR LF line ends. Both have lines that start with a dot, so that the
// dot-stuffing of both directions is exercised, and a few long lines.
const std::string& MailboxMessage(size_t size);
const std::string& MessageBody(size_t size);

// The text every sender puts on the wire for `body`: the header lines that CQVSMTPCtrl
// composes (To, CC, From, Date, Subject, X-Mailer), an empty line, the body and a CR LF, with
// CR LF line ends. Not dot-stuffed: the anchors stuff it themselves, the floor gets it stuffed.
std::string WireText(const std::string& body, const std::string& cc);
std::string Stuffed(const std::string& wire_text);  // dot-stuffed, without the terminating line

// The recipients of (w): kRecipient, then as many more of the sink's own as make 1,000 (10 in
// the smoke run).
std::vector<std::string> ManyRecipients();

// The message that scripts/bench seeds into the mailbox of `account` (its only one).
const std::string& SeededMessage(const Account& account);

// Fails the case unless `received` is `mailbox_message` as a client hands a retrieval over:
// line ends CR LF or LF, dot-stuffing undone (or still in place when `stuffed`), line ends at
// either end aside. So every client is seen to move the right bytes, not just some bytes.
void CheckMessage(const std::string& received, const std::string& mailbox_message, bool stuffed,
                  const char* who);
// The same for a file that a client wrote.
void CheckMessageFile(const std::string& path, const std::string& mailbox_message, bool stuffed,
                      const char* who);

// Files under data_dir written by --write-messages, read back by the cases and by anchors.py.
std::string ReadDataFile(const std::string& name);
void WriteMessages(const std::string& dir);
// The fetch mailboxes' messages and counts (bench_fetch.cpp), written by WriteMessages.
void WriteFetchMessages(const std::string& dir);

// The file a floor writes a retrieved reply into, as the controls' capture file: created empty
// at construction, closed at destruction; a failed create or write fails the case.
class CaptureFile {
 public:
  explicit CaptureFile(const std::string& path);
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  void Write(const char* data, size_t size);

 private:
  std::string path_;
  int fd_;
};

// Peak resident memory above the level at construction: the probe empties the kernel's
// high-water mark, so the peak is that of what runs after it.
class MemoryProbe {
 public:
  MemoryProbe();
  int64_t PeakAboveBaselineKb() const;

 private:
  int64_t baseline_kb_;
};

// Reports the figures that scripts/bench collects: wall time per iteration comes from Google
// Benchmark; bytes and items per iteration and the peak memory are counters.
void Report(benchmark::State& state, const MemoryProbe& probe, double bytes_per_iteration,
            double items_per_iteration);

// Aborts the case with a message (the process exits non-zero, so scripts/bench notices).
[[noreturn]] void Fail(const std::string& what);

// A blocking loopback TCP connection that moves bytes and nothing else: the floor client.
class RawConnection {
 public:
  RawConnection(const std::string& host, uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void SendAll(const char* data, size_t size);
  void SendAll(const std::string& text) { SendAll(text.data(), text.size()); }
  // TCP_CORK, as the control's stream of DATA pieces has it: only full segments leave while it
  // is on; turning it off sends the rest.
  void SetCork(bool on);
  // Ends the sending side, as the SMTP control does once QUIT is out: exim holds its answer to
  // QUIT on a plain connection until the client has closed its side, or for 200 ms.
  void EndSending();
  // Reads until the bytes received end with one complete line (POP3 single line).
  void ReadLine();
  // Reads an SMTP reply: until a line whose code is followed by a blank has ended.
  void ReadSmtpReply();
  // Reads `count` SMTP replies, the answers of as many pipelined commands, however they are cut.
  void ReadSmtpReplies(size_t count);
  // Reads until the received bytes end with "\r\n.\r\n"; every chunk goes to `sink` if set.
  // Returns the number of bytes received.
  size_t ReadUntilTerminator(const std::function<void(const char*, size_t)>& sink = nullptr);
  // For replies to commands sent ahead of them: hands the bytes of the next multi-line reply
  // (status line through "\r\n.\r\n") to `sink` and keeps whatever follows its end, the
  // start of the next reply, for the next call. Fails on a negative reply. Returns the count.
  size_t ReadNextMultiLine(const std::function<void(const char*, size_t)>& sink);

 private:
  // One read into buffer_ (polling first with `poll`); fails on close or error.
  size_t Receive(bool poll = false);

  int fd_ = -1;
  char* buffer_;      // kReadSize bytes shared by the connections of the process
  std::string tail_;  // the last bytes received, across reads
  // Received bytes in buffer_ that belong to a reply not yet read (ReadNextMultiLine).
  size_t pending_begin_ = 0, pending_end_ = 0;
};

// The floor's POP3 login on a connection that has just been made: the greeting, USER, PASS.
// `Connection` is RawConnection or the TLS floor's connection (SendAll and ReadLine).
template <class Connection>
void FloorLogin(Connection& c, const Account& account) {
  c.ReadLine();
  c.SendAll(std::string("USER ") + account.user + "\r\n");
  c.ReadLine();
  c.SendAll(std::string("PASS ") + account.password + "\r\n");
  c.ReadLine();
}

// A case: one client doing one piece of work.
struct Case {
  std::string work;
  std::string client;
  std::function<void(benchmark::State&)> run;
  int default_repetitions;
  int iterations;  // per repetition
};
std::vector<Case>& Cases();
struct Registrar {
  Registrar(const char* work, const char* client, std::function<void(benchmark::State&)> run,
            int default_repetitions = 20, int iterations = 1);
};

}  // namespace qvbench

#endif  // QVMAIL_BENCH_BENCH_COMMON_H_
