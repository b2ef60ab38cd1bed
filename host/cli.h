// The one-shot subcommands of `qvmail`: pop, send and expand. Each creates its control by
// ProgID and drives it by member name, exactly as the script host does. Their options are the
// tables of host/commands.cpp; their exit statuses those of host/exit_status.h.
#ifndef QVMAIL_HOST_CLI_H_
#define QVMAIL_HOST_CLI_H_

#include <cstdint>
#include <string>

#include "host/exit_status.h"
#include "host/options.h"

namespace qvmail {
namespace host {

// The option groups that several subcommands share (host/commands.cpp).
extern const OptionTable kServerOptions;    // --host, --port, --timeout, --max-time, ...
extern const OptionTable kPopLoginOptions;  // --user, --password-file

// Parses a TCP port 1-65535.
bool ParsePort(const std::string& text, int* port);

// The options every network subcommand shares (kServerOptions).
struct ServerOptions {
  std::string host;
  int port = 0;
  bool verbose = false;
  int32_t timeout_ms = -1;
  uint64_t max_time_ms = 0;  // 0: no limit
  std::string max_time_text;
  bool quiet_rule = false;  // end replies after 500 ms of quiet, not when they are complete
  int16_t security = 1;     // the Security property: 0 plaintext, 1 upgrade, 2 implicit TLS
  std::string ca_file;      // TrustedCertificates
  bool insecure = false;    // VerifyCertificate False
};
// Reads kServerOptions from `parsed`; false with *error (for UsageError) when one is wrong.
// `implicit_port` is the port of implicit TLS for the protocol (995, 465).
bool TakeServerOptions(const Invocation& parsed, int default_port, int implicit_port,
                       ServerOptions* options, std::string* error);
// The exit status for a connection that failed with socket error `code` (Windows Sockets
// numbering): a name that does not resolve is permanent, everything else worth a retry.
int SocketErrorStatus(int32_t code);
// The exit status for a POP3 "-ERR" line, by its response code; `otherwise` without one.
int PopRefusalStatus(const std::string& line, int otherwise);

// The handlers of the command table.
int RunPopCapa(const Invocation& invocation);
int RunPopStat(const Invocation& invocation);
int RunPopList(const Invocation& invocation);
int RunPopRetr(const Invocation& invocation);
int RunPopDele(const Invocation& invocation);
int RunPopUidl(const Invocation& invocation);
int RunPopTop(const Invocation& invocation);
int RunPopFetch(const Invocation& invocation);  // host/fetch.cpp
int RunSend(const Invocation& invocation);
int RunExpand(const Invocation& invocation);
int RunScript(const Invocation& invocation);

}  // namespace host
}  // namespace qvmail

#endif  // QVMAIL_HOST_CLI_H_
