/*
 * Turns the words of a command line into an Invocation, and prints the help, the overview and the
 * manual page from the tables of commands and exit statuses. For a run, FindCommand picks the
 * command and says how many leading words its name took; ParseInvocation then sorts the remaining
 * words into the positional words, values and flags that the handler reads. The printers share
 * OptionLabel, Synopsis and HasOptions, so terminal and manual page name commands and options
 * alike. Wrap lays out text for the terminal, while Roff and RoffParagraphs escape it for the
 * manual page.
 */
#include "host/options.h"

#include <cstring>

#include "host/exit_status.h"

#ifndef QVMAIL_VERSION
// A build that defines this must give a string literal, since VersionText joins it to "qvmail " by
// literal concatenation.
#define QVMAIL_VERSION "unknown"
#endif

namespace qvmail {
namespace host {

namespace {

// The indent counts towards this width: help text indented by 24 has 55 columns left for its
// words.
constexpr size_t kWidth = 79;

// Kept apart from the commands' tables: ParseInvocation tests for the help words before it looks
// an option up, and PrintCommandHelp appends this table to the command's own.
const OptionTable kHelpOptions = {
    {"-h", nullptr, "Print this help and exit. --help does the same."},
};

bool IsHelpWord(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// Compares whole names, so an abbreviated option is not found. Tables are searched in the order
// the command lists them and the first match wins; the result points into the table, and is null
// when no row matches.
const OptionSpec* FindOption(const CommandSpec& command, const std::string& name) {
  for (const OptionTable* table : command.options) {
    for (const OptionSpec& option : *table) {
      if (name == option.name) return &option;
    }
  }
  return nullptr;
}

// Writes `text` as lines of at most kWidth columns, each after `indent` spaces; the first line
// starts at column `first_column` (text already written there). "\n\n" starts a paragraph,
// a single "\n" a new line.
void Wrap(std::FILE* out, const std::string& text, size_t indent, size_t first_column) {
  // `column` counts all that stands on the line, while `line_has_words` covers only words written
  // here. A label already printed by the caller counts in the first alone, so the word after it
  // gets padding up to the indent instead of a single space.
  size_t column = first_column;
  bool line_has_words = false;
  auto new_line = [&] {
    std::fputc('\n', out);
    column = 0;
    line_has_words = false;
  };
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      new_line();
      ++i;
      continue;
    }
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = text.find_first_of(" \n", i);
    if (end == std::string::npos) end = text.size();
    const size_t length = end - i;
    // The 1 is the space before the word: at column 70 a word of 8 ends at 79 and stays, while one
    // of 9 moves to the next line. A word is not split, so one longer than the width runs over it
    // on a line of its own.
    if (line_has_words && column + 1 + length > kWidth) new_line();
    // Padding is written only once a word follows, so the blank line between two paragraphs
    // carries no spaces.
    if (column < indent) {
      std::fprintf(out, "%*s", static_cast<int>(indent - column), "");
      column = indent;
    } else if (line_has_words) {
      std::fputc(' ', out);
      ++column;
    }
    std::fwrite(text.data() + i, 1, length, out);
    column += length;
    line_has_words = true;
    i = end;
  }
  if (column > 0 || !line_has_words) std::fputc('\n', out);
}

// The row "-h" stands for both spellings of help and is shown as such. An option with an argument
// gets its placeholder, as in "--password-file FILE".
std::string OptionLabel(const OptionSpec& option) {
  std::string label = option.name;
  if (std::strcmp(option.name, "-h") == 0) label = "-h, --help";
  if (option.argument != nullptr) label += std::string(" ") + option.argument;
  return label;
}

// Looks at the rows, not just at the list, since a listed table may be empty. The help row that
// PrintCommandHelp adds is not counted.
bool HasOptions(const CommandSpec& command) {
  for (const OptionTable* table : command.options) {
    if (!table->empty()) return true;
  }
  return false;
}

// The name "pop retr" with operands "N" and some option row gives "qvmail pop retr N [options]".
// `operands` must not be null, because its first character is read.
std::string Synopsis(const CommandSpec& command) {
  std::string line = std::string("qvmail ") + command.name;
  if (command.operands[0] != '\0') line += std::string(" ") + command.operands;
  if (HasOptions(command)) line += " [options]";
  return line;
}

// roff text: a leading dot or quote escaped, backslashes and hyphens of options protected.
std::string Roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // At the start of a line roff would take these characters for a request; the zero-width \& in
    // front prevents that. Thus ".a-b" becomes "\&.a\-b".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out.push_back(c);
    }
    line_start = c == '\n';
  }
  return out;
}

// A description's paragraphs as roff: "\n\n" becomes .PP, "\n" .br.
std::string RoffParagraphs(const std::string& text) {
  std::string out;
  size_t start = 0;
  // The loop also runs with `start` equal to the size, so an empty text, or one that ends in "\n",
  // yields a last .PP.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.empty()) {
      out += ".PP\n";
    } else {
      out += Roff(line) + "\n";
      // A .br is due only between two lines of the same paragraph, as .PP already breaks the line:
      // "a\nb\n\nc" gives a, .br, b, .PP, c.
      if (end < text.size() && end + 1 < text.size() && text[end + 1] != '\n') out += ".br\n";
    }
    start = end + 1;
  }
  return out;
}

// Plain text without roff escapes, because PrintOverview prints it on the terminal too;
// PrintManPage escapes it through RoffParagraphs.
const char kOverviewHead[] =
    "qvmail retrieves mail over POP3 and sends mail over SMTP through the QVPOP and QVSMTP "
    "controls, which it drives by member name as an automation host does.";

// The order of the sources given here is the one ObtainPassword follows, so the two must change
// together.
const char kOverviewTail[] =
    "Every network command reads the POP3 password from --password-file FILE (a file only its "
    "owner may access), else from the environment variable QVMAIL_PASSWORD, else from a prompt "
    "on the terminal; never from the command line. \"qvmail COMMAND --help\" describes a "
    "command and its options.";

}  // namespace

// The result is empty both for an option that was not given and for one given as `--name=`; Has
// tells the two apart.
std::string Invocation::Value(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? std::string() : it->second.back();
}

std::vector<std::string> Invocation::Values(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? std::vector<std::string>() : it->second;
}

// Each word of a name must equal the argument at its place in full. With the arguments pop, retr,
// 5 the name "pop retr" matches and *used becomes 2, so main parses from "5" on. Without a match
// *used is 0.
const CommandSpec* FindCommand(const std::vector<std::string>& args, size_t* used) {
  const CommandSpec* best = nullptr;
  size_t best_words = 0;
  for (const CommandSpec& command : Commands()) {
    // Split the name into words and compare them with the leading arguments.
    size_t words = 0;
    bool match = true;
    const char* p = command.name;
    while (*p != '\0' && match) {
      const char* end = std::strchr(p, ' ');
      const size_t length = end == nullptr ? std::strlen(p) : static_cast<size_t>(end - p);
      // The bounds test comes first, so a name with more words than there are arguments fails to
      // match instead of reading past the end of `args`.
      match = words < args.size() && args[words] == std::string(p, length);
      ++words;
      p += length;
      while (*p == ' ') ++p;
    }
    if (match && words > best_words) {
      best = &command;
      best_words = words;
    }
  }
  *used = best_words;
  return best;
}

// Reads the words once from left to right and stops at the first help word or error, so a mistake
// before --help is reported and one after it is not. Results are added to *invocation, which is
// expected to be empty at the start.
ParseOutcome ParseInvocation(const CommandSpec& command, const std::vector<std::string>& args,
                             Invocation* invocation, std::string* error) {
  invocation->program = std::string("qvmail ") + command.name;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters and so is positional. A word like "-5" is looked
    // up as an option unless "--" came before it.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      invocation->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (IsHelpWord(arg)) return ParseOutcome::kHelp;
    std::string name = arg;
    std::string value;
    bool inline_value = false;
    const size_t eq = arg.find('=');
    // Only a word that starts with "--" is split, and at its first "=", so "--name=a=b" has the
    // value "a=b".
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    // The value of a refused option is never repeated: it may be a secret typed by mistake.
    const OptionSpec* option = FindOption(command, name);
    if (option == nullptr) {
      *error = "unknown option " + name;
      return ParseOutcome::kError;
    }
    if (option->argument == nullptr) {
      if (inline_value) {
        *error = name + " takes no value";
        return ParseOutcome::kError;
      }
      ++invocation->flags[name];
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        *error = name + " needs a value (" + option->argument + ")";
        return ParseOutcome::kError;
      }
      // The next word is taken whatever it looks like, so even "-h" or "--" becomes the value
      // here. The increment keeps the loop from parsing it a second time.
      value = args[++i];
    }
    std::vector<std::string>& slot = invocation->values[name];
    // Clearing first lets a later value replace the earlier one, so the list of such an option
    // holds a single value.
    if (!option->repeatable) slot.clear();
    slot.push_back(value);
  }
  return ParseOutcome::kOk;
}

void PrintCommandHelp(std::FILE* out, const CommandSpec& command) {
  std::fprintf(out, "usage: %s\n\n", Synopsis(command).c_str());
  Wrap(out, command.description, 0, 0);
  // A copy of the pointer list, so the help table can be appended without touching the command's
  // row.
  std::vector<const OptionTable*> tables = command.options;
  tables.push_back(&kHelpOptions);
  std::fputs("\nOptions:\n", out);
  for (const OptionTable* table : tables) {
    for (const OptionSpec& option : *table) {
      const std::string label = "  " + OptionLabel(option);
      std::fputs(label.c_str(), out);
      constexpr size_t kHelpColumn = 24;
      // At least two spaces must separate label and text. A label of 22 characters still shares
      // the line with its help; from 23 on the help starts on the next line.
      if (label.size() + 2 > kHelpColumn) {
        std::fputc('\n', out);
        Wrap(out, option.help, kHelpColumn, 0);
      } else {
        Wrap(out, option.help, kHelpColumn, label.size());
      }
    }
  }
}

void PrintOverview(std::FILE* out) {
  std::fputs("usage: qvmail COMMAND [ARGS]\n\n", out);
  Wrap(out, kOverviewHead, 0, 0);
  std::fputs("\nCommands:\n", out);
  for (const CommandSpec& command : Commands()) {
    std::fprintf(out, "  %s\n", Synopsis(command).c_str());
    Wrap(out, command.summary, 6, 0);
  }
  std::fputs(
      "  qvmail help [COMMAND]\n      Print the help of COMMAND (help --man: the manual page).\n"
      "  qvmail --version\n      Print the version and exit.\n\n",
      out);
  Wrap(out, kOverviewTail, 0, 0);
  std::fputs("\nExit status:\n", out);
  for (const ExitStatusRow& row : ExitStatusTable()) {
    // Two spaces and the number padded to four fill six columns, so Wrap is told to start at
    // column 6 and adds no padding to the first line.
    std::fprintf(out, "  %-4d", row.status);
    Wrap(out, row.meaning, 6, 6);
  }
}

void PrintManPage(std::FILE* out) {
  std::fprintf(out,
               ".\\\" The manual page of qvmail, written by \"qvmail help --man\" from the same\n"
               ".\\\" tables as its --help.\n"
               ".TH QVMAIL 1 \"\" \"qvmail %s\" \"User Commands\"\n"
               ".SH NAME\n"
               "qvmail \\- retrieve and send mail over POP3 and SMTP\n"
               ".SH SYNOPSIS\n",
               QVMAIL_VERSION);
  for (const CommandSpec& command : Commands()) {
    std::fprintf(out, ".B qvmail %s\n", Roff(command.name).c_str());
    if (command.operands[0] != '\0') std::fprintf(out, ".I %s\n", Roff(command.operands).c_str());
    if (HasOptions(command)) std::fputs("[\\fIoptions\\fR]\n", out);
    std::fputs(".br\n", out);
  }
  std::fputs(".B qvmail help\n.RI [ COMMAND ]\n.br\n.B qvmail \\-\\-version\n", out);
  std::fprintf(out, ".SH DESCRIPTION\n%s%s", RoffParagraphs(kOverviewHead).c_str(),
               RoffParagraphs(std::string("\n") + kOverviewTail).c_str());
  // A table that several commands list is described once, under OPTIONS.
  std::vector<const OptionTable*> shared;
  // Counted by address: commands share a table only when they point to the same one, not when the
  // rows are equal.
  std::map<const OptionTable*, int> uses;
  for (const CommandSpec& command : Commands()) {
    for (const OptionTable* table : command.options) {
      // Testing for exactly 2 adds a table once, at its second use, however often it is listed
      // after that.
      if (++uses[table] == 2) shared.push_back(table);
    }
  }
  auto print_table = [out](const OptionTable& table) {
    for (const OptionSpec& option : table) {
      std::fprintf(out, ".TP\n.B %s\n%s\n", Roff(OptionLabel(option)).c_str(),
                   Roff(option.help).c_str());
    }
  };
  std::fputs(".SH COMMANDS\n", out);
  for (const CommandSpec& command : Commands()) {
    std::fprintf(out, ".SS \"%s\"\n", Roff(Synopsis(command)).c_str());
    std::fputs(RoffParagraphs(command.description).c_str(), out);
    for (const OptionTable* table : command.options) {
      if (uses[table] == 1) print_table(*table);
    }
  }
  std::fputs(".SH OPTIONS\n", out);
  for (const OptionTable* table : shared) {
    std::string users;
    for (const CommandSpec& command : Commands()) {
      for (const OptionTable* t : command.options) {
        if (t == table) users += std::string(users.empty() ? "" : ", ") + command.name;
      }
    }
    std::fprintf(out, ".SS \"Options of %s\"\n", Roff(users).c_str());
    print_table(*table);
  }
  // Written out here because kHelpOptions is private to this source file and thus not among the
  // tables gathered from the commands.
  std::fputs(".TP\n.B \\-h, \\-\\-help\nPrint the help of the command and exit.\n", out);
  std::fputs(".SH EXIT STATUS\n", out);
  for (const ExitStatusRow& row : ExitStatusTable()) {
    std::fprintf(out, ".TP\n.B %d\n%s\n", row.status, Roff(row.meaning).c_str());
  }
  std::fputs(
      ".SH ENVIRONMENT\n"
      ".TP\n.B QVMAIL_PASSWORD\n"
      "The POP3 password, when no \\-\\-password\\-file is given.\n",
      out);
}

const char* VersionText() { return "qvmail " QVMAIL_VERSION; }

// The status is returned so that a caller can report and leave in one statement. `program` must be
// something that accepts --help, since the hint is built from it; a group such as "qvmail pop"
// does, through main.
int UsageError(const std::string& program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n(see %s --help)\n", program.c_str(), message.c_str(),
               program.c_str());
  return kExitUsage;
}

// Built on the first call and kept until the program ends, so the reference stays valid. The
// overview and the manual page print the rows in this order.
const std::vector<ExitStatusRow>& ExitStatusTable() {
  static const std::vector<ExitStatusRow> kTable = {
      {kExitOk, "Success."},
      {kExitFailed,
       "Any other failure: the server refused a command other than those below (a RETR of a "
       "message that does not exist, an EXPN of an unknown list), or a local file could not be "
       "written."},
      {kExitUsage,
       "Usage: bad arguments, or a file named by them that cannot be used (an unreadable body "
       "file, a password file that others may read, no password source)."},
      {kExitDataRefused,
       "The server refused the message: a 5xx reply to MAIL, RCPT, DATA or the message text."},
      {kExitUnavailable,
       "Service unavailable: the host name is unknown, the greeting is not \"+OK\" (POP3) or is "
       "a 5xx reply (SMTP), or the server refused HELO with 5xx."},
      {kExitTempFail,
       "Temporary failure, worth retrying: a 4xx reply (SMTP) or \"-ERR [IN-USE]\" / "
       "\"[SYS/TEMP]\" (POP3), a time-out or the --max-time limit, a refused, reset or closed "
       "connection."},
      {kExitAuthRefused, "The server refused the login: USER, PASS or AUTH."},
  };
  return kTable;
}

}  // namespace host
}  // namespace qvmail
