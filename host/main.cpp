// qvmail: the Linux command-line host of the mail controls.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/script.h"

namespace {

const char kHelp[] =
    "usage: qvmail COMMAND [ARGS]\n"
    "\n"
    "Mail through the QVPOP and QVSMTP controls, driven by name as an automation host drives "
    "them.\n"
    "\n"
    "  qvmail pop stat --host H [--port P] --user U [options]\n"
    "  qvmail pop list [N] --host H [--port P] --user U [options]\n"
    "  qvmail pop retr N [--save FILE] [--capture FILE] --host H [--port P] --user U [options]\n"
    "  qvmail pop dele N --host H [--port P] --user U [options]\n"
    "      Connect, USER, PASS, the command, QUIT. --port defaults to 110. The password is\n"
    "      read from --password-file FILE (a file only its owner may access), else from the\n"
    "      environment variable QVMAIL_PASSWORD, else asked for on the terminal; never from\n"
    "      the command line. retr prints From, Date, Subject and the body; --save FILE\n"
    "      writes the message as received, --capture FILE the raw server output.\n"
    "\n"
    "  qvmail send --host H [--port P] --from ADDR --to LIST [--cc LIST] [--bcc LIST]\n"
    "              --subject S [--body-file FILE] [--domain D] [options]\n"
    "      Send one message (SendMail). The body comes from FILE, or from standard input.\n"
    "      --port defaults to 25, --domain (the HELO argument) to this host's name.\n"
    "\n"
    "  qvmail expand LIST --host H [--port P] [options]\n"
    "      Expand a mailing list (ExpandMailList); prints one member per line.\n"
    "\n"
    "  qvmail script [FILE]\n"
    "      Run a script from FILE, or from standard input when FILE is absent or -.\n"
    "\n"
    "Options of pop, send and expand:\n"
    "  -v              trace every line sent (C:) and received (S:) on standard error;\n"
    "                  the argument of PASS shows as ****\n"
    "  --timeout MS    RecvTimeout in milliseconds (default: each command's own)\n"
    "  --quiet-rule    FastReply off: every reply ends only after 500 ms without data\n"
    "                  (by default a reply ends as soon as the protocol says it is complete)\n"
    "\n"
    "Script statements, one per line (# starts a comment line):\n"
    "  new NAME CLASS             CLASS: QVMAIL.QVPOPCtrl.1, QVMAIL.QVSMTPCtrl.1, ListBox or\n"
    "                             Object; a control starts reset, its events connected\n"
    "  set NAME PROP VALUE        VALUE: \"text\", an integer, true, false, nothing or a NAME\n"
    "  get NAME PROP              prints NAME.PROP = VALUE\n"
    "  call NAME METHOD [ARG...]  prints NAME.METHOD() = RESULT\n"
    "  sounds print|play          print NAME~PlaySound(\"FILE\") instead of playing\n"
    "  save NAME FILE, load NAME FILE, reset NAME\n"
    "  sleep MS, echo TEXT\n"
    "  Strings take the escapes \\r \\n \\t \\\\ \\\" \\xHH. Events print as NAME!EVENT(ARGS);\n"
    "  a refused call prints error: NAME.MEMBER: MESSAGE (0xHRESULT) and the script goes on.\n"
    "\n"
    "Exit status: 0 success; 1 a failed connection or a refusal (script: a refused call);\n"
    "2 bad arguments or an unusable file (script: a line that cannot be parsed).\n";

int RunScript(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    std::fprintf(stderr, "qvmail script: one script file at most\n(see qvmail --help)\n");
    return 2;
  }
  std::string path = args.empty() ? "-" : args[0];
  std::FILE* in = stdin;
  if (path != "-") {
    in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
      std::fprintf(stderr, "qvmail script: cannot open %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return 2;
    }
  }
  int status;
  {
    qvmail::host::ScriptHost host(stdout, stderr);
    // Someone typing a session keeps it after a typing error; a script file stops there.
    bool interactive = in == stdin && isatty(STDIN_FILENO);
    status = host.Run(in, path == "-" ? "<stdin>" : path, interactive);
  }
  if (in != stdin) std::fclose(in);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  bool wants_help = command == "--help" || command == "-h" || command == "help";
  for (const std::string& arg : args) wants_help = wants_help || arg == "--help";
  if (wants_help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (command == "pop") return qvmail::host::RunPop(args);
  if (command == "send") return qvmail::host::RunSend(args);
  if (command == "expand") return qvmail::host::RunExpand(args);
  if (command == "script") return RunScript(args);
  std::fprintf(stderr, "qvmail: unknown command %s\n(see qvmail --help)\n", command.c_str());
  return 2;
}
