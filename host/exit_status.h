// The exit statuses of `qvmail`'s subcommands, in the convention of <sysexits.h> that mail
// queues act on: a temporary failure is retried, the others are not.
#ifndef QVMAIL_HOST_EXIT_STATUS_H_
#define QVMAIL_HOST_EXIT_STATUS_H_

#include <vector>

namespace qvmail {
namespace host {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;        // anything the statuses below do not name
constexpr int kExitUsage = 64;        // bad arguments, or a local file named by them unusable
constexpr int kExitDataRefused = 65;  // the server refused the message: 5xx to MAIL, RCPT, DATA
constexpr int kExitUnavailable = 69;  // no such host, a refusing greeting, a permanent refusal
constexpr int kExitTempFail = 75;     // 4xx, time-outs, a refused, reset or closed connection
constexpr int kExitAuthRefused = 77;  // the server refused the login: USER, PASS or AUTH

struct ExitStatusRow {
  int status;
  const char* meaning;
};

// The statuses with their meaning, for the help, the manual page and the README.
const std::vector<ExitStatusRow>& ExitStatusTable();

}  // namespace host
}  // namespace qvmail

#endif  // QVMAIL_HOST_EXIT_STATUS_H_
