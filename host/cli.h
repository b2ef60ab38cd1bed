// The one-shot subcommands of `qvmail`: pop, send and expand. Each creates its control by
// ProgID and drives it by member name, exactly as the script host does.
#ifndef QVMAIL_HOST_CLI_H_
#define QVMAIL_HOST_CLI_H_

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qvmail {
namespace host {

// Exit statuses of the subcommands.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the connection failed or the server refused a step
constexpr int kExitUsage = 2;   // bad arguments, or a local file that could not be used

struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // options that take a value
  std::set<std::string> flags;                // options without one
};

// Parses `args`: `--name value`, `--name=value` for the names in `with_value`, bare flags for
// those in `flags`; "--" ends the options. False with a message for anything else.
bool ParseArgs(const std::vector<std::string>& args, const std::set<std::string>& with_value,
               const std::set<std::string>& flags, ParsedArgs* parsed, std::string* error);

// Parses a TCP port 1-65535.
bool ParsePort(const std::string& text, int* port);

// `args` are the words after the subcommand's name.
int RunPop(const std::vector<std::string>& args);
int RunSend(const std::vector<std::string>& args);
int RunExpand(const std::vector<std::string>& args);

}  // namespace host
}  // namespace qvmail

#endif  // QVMAIL_HOST_CLI_H_
