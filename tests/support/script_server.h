// A scripted loopback server for tests that need exact bytes, chunking and timing that a real
// mail server cannot be made to produce.
//
// Contract:
//  - The constructor binds 127.0.0.1 on a free port in 20000-32000 (or the one port asked for);
//    listening() tells whether that worked. Nothing is accepted before Start().
//  - The script is built with the step methods (each returns *this to chain) before Start();
//    Start() listens and runs the steps in order on one background thread. The first step
//    runs on the first accepted connection; NextConnection() moves on to the next one.
//  - Every wait is bounded: an accept or a read step gives up after kStepCapMs (recorded as an
//    error), a Pause or Stall ends early when the server is stopped, so a broken test never
//    hangs.
//  - Whatever goes wrong (a mismatch, an early EOF, a failed write, a time-out) is recorded in
//    errors() and ends the script; nothing is thrown.
//  - When the script ends without Close(), the bytes already pending are read (unless reading
//    was stopped) and the connection is closed.
//  - Accessors are safe to call from the test thread at any time. The destructor stops the
//    script, closes every socket and joins the thread.
#ifndef QVMAIL_TESTS_SUPPORT_SCRIPT_SERVER_H_
#define QVMAIL_TESTS_SUPPORT_SCRIPT_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvmail {
namespace test {

class ScriptServer {
 public:
  static constexpr int kStepCapMs = 20000;  // longest wait of any one step
  static constexpr uint16_t kFirstPort = 20000;
  static constexpr uint16_t kLastPort = 32000;

  // Binds a free port in kFirstPort..kLastPort.
  ScriptServer();
  // Binds exactly `port` (for the rare test that needs a given one); listening() is false when
  // it is taken.
  explicit ScriptServer(uint16_t port);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // --- Steps (add before Start) ---
  // One write of exactly `bytes` (NUL bytes allowed).
  ScriptServer& Send(const std::string& bytes);
  // Reads until exactly `bytes` arrived; a mismatch or EOF is an error.
  ScriptServer& Expect(const std::string& bytes);
  // Reads one line up to and including LF and records it in lines() (without the CR LF).
  ScriptServer& ExpectLine();
  ScriptServer& Pause(int ms);
  // Closes the connection in the orderly way (FIN).
  ScriptServer& Close();
  // Closes the connection with a reset (RST): the client's next call sees ECONNRESET.
  ScriptServer& Reset();
  // Holds the connection open, reading nothing, until the server is stopped. WaitDone() counts
  // the script as done once this step is reached.
  ScriptServer& Stall();
  // From here on nothing is read from this connection, so a client's large send stalls once
  // the (small) buffers are full. Later steps may still Send, Pause, Close or Stall.
  ScriptServer& StopReading();
  // Sends `total_bytes` bytes of `fill` in writes of `chunk` bytes, without pauses.
  ScriptServer& Flood(size_t total_bytes, size_t chunk, char fill = 'x');
  // Reads (and records) everything until the client closes.
  ScriptServer& DrainUntilClose();
  // Closes the current connection (after reading what is pending) and accepts the next one.
  ScriptServer& NextConnection();

  // Listens and runs the script on the background thread. Call once, after the steps.
  void Start();
  // Stops the script (ends a Stall or Pause at once) and closes the sockets; idempotent.
  void Stop();

  // --- Accessors (thread-safe) ---
  bool listening() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The port as the two's complement 16-bit value a MailPort property holds.
  int16_t mail_port() const { return static_cast<int16_t>(port_); }
  // Every byte received so far, all connections in order.
  std::string received() const;
  // The lines recorded by ExpectLine(), without their line ends.
  std::vector<std::string> lines() const;
  std::vector<std::string> errors() const;
  // How many connections were accepted so far.
  int connections() const;
  // Waits up to `timeout_ms` for the script to end (or reach Stall); true when it did.
  bool WaitDone(int timeout_ms) const;
  bool done() const;

 private:
  enum class StepKind {
    kSend,
    kExpect,
    kExpectLine,
    kPause,
    kClose,
    kReset,
    kStall,
    kStopReading,
    kFlood,
    kDrainUntilClose,
    kNextConnection
  };
  struct Step {
    StepKind kind;
    std::string bytes;
    int64_t number = 0;  // ms, total bytes
    size_t chunk = 0;
  };

  void Bind(uint16_t first, uint16_t last);
  ScriptServer& Add(Step step);
  void Run();
  bool RunStep(const Step& step);
  bool AcceptNext();
  bool ReadSome(char* buffer, size_t size, int64_t deadline_ms, size_t* got);
  bool WaitWritable(int64_t deadline_ms);
  void DrainPending();
  void CloseConnection();
  void Fail(const std::string& what);
  void Record(const char* data, size_t size);
  bool SleepFor(int64_t ms);  // false when stopped
  void MarkDone();

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint16_t port_ = 0;
  bool reading_stopped_ = false;
  bool small_receive_buffer_ = false;
  std::vector<Step> steps_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::string received_;
  std::vector<std::string> lines_;
  std::vector<std::string> errors_;
  int connections_ = 0;
  bool done_ = false;
};

}  // namespace test
}  // namespace qvmail

#endif  // QVMAIL_TESTS_SUPPORT_SCRIPT_SERVER_H_
