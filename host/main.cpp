// qvmail: the Linux command-line host of the mail controls.
#include <cstdio>
#include <string>
#include <vector>

#include "host/cli.h"

namespace {

using qvmail::host::CommandSpec;

// The commands whose name starts with the words `group` ("pop"), for a group named alone.
std::string GroupMembers(const std::string& group) {
  std::string names;
  for (const CommandSpec& command : qvmail::host::Commands()) {
    const std::string name = command.name;
    // The space is part of the comparison, so the group "pop" takes in "pop retr" but not a name
    // like "popx". A name shorter than the prefix simply compares unequal.
    if (name.compare(0, group.size() + 1, group + " ") != 0) continue;
    names += (names.empty() ? "" : ", ") + name.substr(group.size() + 1);
  }
  return names;
}

// `qvmail help [COMMAND...]`, `qvmail help --man`.
int RunHelp(const std::vector<std::string>& words) {
  if (words.size() == 1 && words[0] == "--man") {
    qvmail::host::PrintManPage(stdout);
    return 0;
  }
  if (words.empty()) {
    qvmail::host::PrintOverview(stdout);
    return 0;
  }
  size_t used = 0;
  const CommandSpec* command = qvmail::host::FindCommand(words, &used);
  // Every word must belong to the name: `help pop retr 5` is refused, although FindCommand finds
  // "pop retr" and reports two words used.
  if (command == nullptr || used != words.size()) {
    std::string name;
    for (const std::string& w : words) name += (name.empty() ? "" : " ") + w;
    std::fprintf(stderr, "qvmail help: unknown command %s\n(see qvmail --help)\n", name.c_str());
    return qvmail::host::kExitUsage;
  }
  qvmail::host::PrintCommandHelp(stdout, *command);
  return 0;
}

}  // namespace

// The global options and `help` count only as the first word; anything else goes to FindCommand,
// and the words after the command's name go to ParseInvocation. The handler's return value becomes
// the exit status.
int main(int argc, char** argv) {
  using namespace qvmail::host;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    PrintOverview(stderr);
    return kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h") {
    PrintOverview(stdout);
    return kExitOk;
  }
  if (args[0] == "help") return RunHelp(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "--version" || args[0] == "-V") {
    std::printf("%s\n", VersionText());
    return kExitOk;
  }
  size_t used = 0;
  const CommandSpec* command = FindCommand(args, &used);
  if (command == nullptr) {
    // No command matched, but the first word may still be a group; an empty list means that it is
    // not.
    const std::string members = GroupMembers(args[0]);
    if (members.empty()) {
      // Not echoed whole: a mistyped word may be anything, but a command name is short.
      return UsageError("qvmail", "unknown command " + args[0].substr(0, 40));
    }
    const bool wants_help = args.size() > 1 && (args[1] == "--help" || args[1] == "-h");
    if (wants_help || args.size() == 1) {
      // Help that was asked for goes to standard output with success; a group named alone is a
      // usage error and goes to standard error.
      std::FILE* out = wants_help ? stdout : stderr;
      std::fprintf(out,
                   "usage: qvmail %s COMMAND [ARGS]: one of %s\n(see qvmail %s COMMAND --help)\n",
                   args[0].c_str(), members.c_str(), args[0].c_str());
      return wants_help ? kExitOk : kExitUsage;
    }
    // args[1] exists here, because a group named alone has already returned above.
    return UsageError("qvmail " + args[0],
                      "unknown command " + args[1].substr(0, 40) + " (" + members + ")");
  }
  Invocation invocation;
  std::string error;
  switch (ParseInvocation(*command, std::vector<std::string>(args.begin() + used, args.end()),
                          &invocation, &error)) {
    case ParseOutcome::kHelp:
      PrintCommandHelp(stdout, *command);
      return kExitOk;
    case ParseOutcome::kError:
      // ParseInvocation sets `program` before it looks at any word, so it is filled in even when
      // parsing fails.
      return UsageError(invocation.program, error);
    case ParseOutcome::kOk:
      break;
  }
  return command->run(invocation);
}
