// The one-shot subcommands of `qvmail`: pop, send and expand. Each creates its control by
// ProgID and drives it by member name, exactly as the script host does. Their options are the
// tables of host/commands.cpp; their exit statuses those of host/exit_status.h.
#ifndef QVMAIL_HOST_CLI_H_
#define QVMAIL_HOST_CLI_H_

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

// The handlers of the command table.
int RunPopCapa(const Invocation& invocation);
int RunPopStat(const Invocation& invocation);
int RunPopList(const Invocation& invocation);
int RunPopRetr(const Invocation& invocation);
int RunPopDele(const Invocation& invocation);
int RunSend(const Invocation& invocation);
int RunExpand(const Invocation& invocation);
int RunScript(const Invocation& invocation);

}  // namespace host
}  // namespace qvmail

#endif  // QVMAIL_HOST_CLI_H_
