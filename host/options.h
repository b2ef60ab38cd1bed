// The command table of `qvmail`: every subcommand with its operands, its help text and its
// option tables. The parser, `--help`, the overview and the manual page all read these tables,
// so an option exists, is parsed and is documented in one place.
//
// To add an option: add a row to the table of the subcommand (or to a shared group such as
// kServerOptions, which every network subcommand lists). To add a subcommand: write its
// handler and add a row to kCommands (host/commands.cpp).
#ifndef QVMAIL_HOST_OPTIONS_H_
#define QVMAIL_HOST_OPTIONS_H_

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qvmail {
namespace host {

struct OptionSpec {
  const char* name;         // "--host", or a one-letter form such as "-v"
  const char* argument;     // the value's placeholder ("HOST"); nullptr for a flag
  const char* help;         // one or more sentences; the help output wraps them
  bool repeatable = false;  // every occurrence is kept (else a later one replaces an earlier)
};

using OptionTable = std::vector<OptionSpec>;

// The words of one command line, parsed against a command's tables.
struct Invocation {
  std::string program;  // "qvmail pop retr", for messages
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> values;  // options with a value, in order
  std::map<std::string, int> flags;                        // flags, with their count

  bool Has(const std::string& name) const { return values.count(name) || flags.count(name); }
  // The last value given for `name`; empty when it was not given.
  std::string Value(const std::string& name) const;
  // Every value given for a repeatable option, in order.
  std::vector<std::string> Values(const std::string& name) const;
};

struct CommandSpec;
using CommandHandler = int (*)(const Invocation& invocation);

struct CommandSpec {
  const char* name;         // "send", "pop retr": the words that select it
  const char* operands;     // "N", "[N]", "LIST"; "" for none
  const char* summary;      // one line, for the overview
  const char* description;  // paragraphs separated by "\n\n"; wrapped for the terminal
  std::vector<const OptionTable*> options;  // its own table first, then the shared groups
  CommandHandler run;
};

// Every subcommand, in the order the overview and the manual page list them.
const std::vector<CommandSpec>& Commands();

// The command whose name is the longest run of leading words of `args`; sets *used to the
// number of words taken. Null when none matches.
const CommandSpec* FindCommand(const std::vector<std::string>& args, size_t* used);

// The outcome of parsing a command's words.
enum class ParseOutcome { kOk, kHelp, kError };

// Parses `args` against `command`'s tables: `--name value` and `--name=value` for options with
// an argument, bare names for flags, "-h"/"--help" for help; "--" ends the options. On an
// error, *error says what was wrong without repeating any value given (an unknown
// "--password=secret" shows as "unknown option --password").
ParseOutcome ParseInvocation(const CommandSpec& command, const std::vector<std::string>& args,
                             Invocation* invocation, std::string* error);

// `qvmail COMMAND --help`: usage, description and options.
void PrintCommandHelp(std::FILE* out, const CommandSpec& command);
// `qvmail --help`: every command's synopsis and summary.
void PrintOverview(std::FILE* out);
// The manual page qvmail(1) in roff, from the same tables.
void PrintManPage(std::FILE* out);
// "qvmail 4.1.0".
const char* VersionText();

// Prints "PROGRAM: MESSAGE" and the hint to the help of `program`, returns kExitUsage.
int UsageError(const std::string& program, const std::string& message);

}  // namespace host
}  // namespace qvmail

#endif  // QVMAIL_HOST_OPTIONS_H_
