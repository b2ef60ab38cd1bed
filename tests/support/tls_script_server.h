// A scripted loopback server that speaks TLS from the connect on (implicit TLS), for the
// exact record boundaries and record faults that a real server cannot be made to produce.
// Linux only (OpenSSL). It presents a certificate and key given as files (the peers' good
// one); one connection; every wait is bounded; failures are recorded, never thrown.
#ifndef QVMAIL_TESTS_SUPPORT_TLS_SCRIPT_SERVER_H_
#define QVMAIL_TESTS_SUPPORT_TLS_SCRIPT_SERVER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvmail {
namespace test {

class TlsScriptServer {
 public:
  TlsScriptServer(const std::string& cert_file, const std::string& key_file);
  ~TlsScriptServer();
  TlsScriptServer(const TlsScriptServer&) = delete;
  TlsScriptServer& operator=(const TlsScriptServer&) = delete;

  // --- Steps (add before Start) ---
  // Each piece is one TLS record, the pieces written back to back (one TCP segment or several,
  // as the kernel likes).
  TlsScriptServer& SendRecords(const std::vector<std::string>& pieces);
  // Reads one line (up to LF) of plaintext; recorded in lines().
  TlsScriptServer& ExpectLine();
  // Writes `bytes` on the TCP connection itself, past TLS (a forged record).
  TlsScriptServer& SendRaw(const std::string& bytes);
  // Closes the TCP connection without close_notify.
  TlsScriptServer& Drop();

  void Start();
  bool listening() const { return listen_fd_ >= 0; }
  int16_t mail_port() const { return static_cast<int16_t>(port_); }
  std::vector<std::string> lines() const;
  std::vector<std::string> errors() const;
  bool WaitDone(int timeout_ms);

 private:
  struct Step {
    enum Kind { kRecords, kLine, kRaw, kDrop } kind;
    std::vector<std::string> pieces;
  };
  void Run();
  void Fail(const std::string& what);

  std::string cert_file_, key_file_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<Step> steps_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_, errors_;
};

}  // namespace test
}  // namespace qvmail

#endif  // QVMAIL_TESTS_SUPPORT_TLS_SCRIPT_SERVER_H_
