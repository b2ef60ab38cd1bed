// Helpers of the qvmail end-to-end tests: running the built binary, a private instance of the
// loopback mail servers, and transcript files with placeholders.
#ifndef QVMAIL_TESTS_HOST_HOST_TEST_UTIL_H_
#define QVMAIL_TESTS_HOST_HOST_TEST_UTIL_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/peers.h"

namespace qvmail {
namespace test {

struct ProcessResult {
  int exit_status = -1;  // -1 when the process did not exit normally
  std::string out, err;
  bool timed_out = false;
  long max_rss_kb = 0;  // the process's peak resident set
};

// Runs `argv` (argv[0] a path) with `input` on its standard input, in a session of its own (so
// it has no terminal), with only the three standard descriptors open and `env` added to the
// environment (a value of "\x01" removes the variable). A process still running after
// `timeout_ms` is killed by its PID and reported as timed out.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env = {},
                         int timeout_ms = 120000);

// Runs the built qvmail with `args`.
ProcessResult RunQvmail(const std::vector<std::string>& args, const std::string& input = "",
                        const std::map<std::string, std::string>& env = {});

// A fresh directory under /tmp, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes);

// Replaces every "@KEY@" of `vars` in `text`.
std::string Substitute(std::string text, const std::map<std::string, std::string>& vars);

// Compares output with an expected transcript line by line; "@*@" in an expected line matches
// any run of characters within the line. Returns an empty string when they agree, else a
// description of the first difference.
std::string CompareTranscript(const std::string& expected, const std::string& actual);

}  // namespace test
}  // namespace qvmail

#endif  // QVMAIL_TESTS_HOST_HOST_TEST_UTIL_H_
