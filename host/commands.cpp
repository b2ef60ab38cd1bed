// The subcommands of qvmail and their option tables: what the parser accepts and what --help
// and the manual page say come from here alone.
#include "host/cli.h"
#include "host/options.h"

namespace qvmail {
namespace host {

// ---- shared groups ------------------------------------------------------------------------

const OptionTable kServerOptions = {
    {"--host", "HOST",
     "The server's host name (its IPv4 and IPv6 addresses are tried in turn) or IP address "
     "(required)."},
    {"--port", "PORT",
     "The server's TCP port, 1-65535 (default 110 for pop, 25 for send and "
     "expand; with --tls 995 and 465)."},
    {"--tls", nullptr, "TLS from the connect on (implicit TLS, as on ports 995 and 465)."},
    {"--starttls", nullptr,
     "Plaintext until the greeting, then TLS, required: STLS for pop, EHLO and STARTTLS for "
     "send and expand. Without --tls, --starttls or --plaintext, ports 995 and 465 mean --tls "
     "and any other port --starttls."},
    {"--plaintext", nullptr,
     "No TLS: everything, passwords too, crosses the network in the clear."},
    {"--ca-file", "FILE",
     "Trust the certificates of the PEM file FILE as roots besides the system's own."},
    {"--insecure", nullptr,
     "Do not check the server's certificate (for tests only: anyone on the way can read and "
     "change the session); a warning says so."},
    {"--timeout", "MS",
     "RecvTimeout in milliseconds: how long each command waits for its "
     "reply to start (default: each command's own)."},
    {"--max-time", "SECONDS",
     "Give up after this many seconds in all (a decimal number), "
     "whatever the server does: the session is closed and the command "
     "fails with the temporary-failure status 75."},
    {"--quiet-rule", nullptr,
     "FastReply off: every reply ends only after 500 ms without data "
     "(by default a reply ends as soon as the protocol says it is "
     "complete)."},
    {"-v", nullptr,
     "Trace every line sent (C:) and received (S:) on standard error, and the TLS handshake's "
     "outcome; the argument of PASS, AUTH PLAIN and AUTH XOAUTH2 and the lines of a SASL "
     "exchange show as ****."},
};

// Each row gives the option, the placeholder for its value and the help text; a nullptr
// placeholder marks an option that takes no value, as with --tls or -v. host/cli.h declares this
// table extern, which gives it external linkage although it is const, so other source files can
// name it; the tables not declared there stay local to this file. Every pop command except pop
// capa, which does not log in, lists this group, so a row added here reaches seven commands at
// once.
const OptionTable kPopLoginOptions = {
    {"--user", "USER", "The mailbox's user name (required)."},
    {"--password-file", "FILE",
     "Read the password from the first line of FILE, which only its "
     "owner may access. Without it the password comes from "
     "QVMAIL_PASSWORD, else from a prompt on the terminal."},
    {"--auth", "MECH",
     "Log in with AUTH by the SASL mechanism MECH (PLAIN, LOGIN or XOAUTH2, the OAuth 2 token "
     "given as the password) instead of USER and PASS."},
};

// Send and expand take this group in place of kPopLoginOptions. The three option names are the
// same but the rules differ: here --user may be left out, which means no AUTH at all, and --auth
// has a default that depends on what the server offers. A command therefore lists one login group
// or the other; with both, each of the three names would appear twice. No header declares this
// table, so as a const at namespace scope it is visible in this file only.
const OptionTable kSmtpLoginOptions = {
    {"--user", "USER", "Authenticate (AUTH) as USER after EHLO; without it, no AUTH."},
    {"--password-file", "FILE",
     "Read the password (or OAuth 2 token) from the first line of FILE, which only its owner "
     "may access. Without it the password comes from QVMAIL_PASSWORD, else from a prompt on "
     "the terminal."},
    {"--auth", "MECH",
     "The SASL mechanism of AUTH: PLAIN, LOGIN or XOAUTH2 (default: PLAIN, else LOGIN, as the "
     "server offers)."},
};

// ---- pop ----------------------------------------------------------------------------------

const OptionTable kPopCapaOptions = {};
// An empty table adds no rows, so pop stat offers just the 3 login and 11 server options. It is
// still listed in the command's entry, so an option meant for pop stat alone can be added here
// without touching the entry or the shared groups.
const OptionTable kPopStatOptions = {};
// The message number is a positional argument, given as "[N]" in the command's entry, and so has
// no row here. The brackets mean that it may be absent, in which case every message is listed.
const OptionTable kPopListOptions = {};
// N stands without brackets in the entry of pop dele because there is no default message to
// delete. It is positional too, which leaves this table empty.
const OptionTable kPopDeleOptions = {};
// Both pop retr and pop top list this table, so a row added, changed or removed here alters both
// commands, and its help text has to make sense for both. Either one offers 17 options in all:
// these 3, the 3 of the login group and the 11 of the server group.
const OptionTable kPopRetrOptions = {
    {"--save", "FILE",
     "Store the message's own bytes (dot-stuffing undone, whatever its size) in FILE, a new "
     "file of mode 0600 that appears only once the message came whole; - writes it to "
     "standard output instead."},
    {"--capture", "FILE", "Write the raw server output of RETR to FILE."},
    {"--attachments", "DIR",
     "Save the message's attachments into DIR (files only the owner may read, under names made "
     "safe, never over an existing file) and list them."},
};
// As in pop list, the optional N is positional. Recording unique ids and skipping the known ones
// belongs to pop fetch, whose --new option is in the next table, not to this command.
const OptionTable kPopUidlOptions = {};
// These texts promise an order that the handler in host/fetch.cpp has to keep: store the message,
// write the state, then QUIT, at which the server carries out the deletions. If a run is cut short
// after the state is written but before QUIT, the messages are recorded yet still on the server; a
// later run with --new does not fetch them again, and --delete covers them because it includes
// messages stored by such an earlier run. Change the order and these texts, and the description of
// pop fetch below, no longer hold.
const OptionTable kPopFetchOptions = {
    {"--maildir", "DIR",
     "Store into the Maildir DIR (created when missing): each message written to tmp/, "
     "fsync'ed and renamed into new/."},
    {"--mbox", "FILE",
     "Store into the mbox FILE (mboxrd: a From line, >From quoting), appended and fsync'ed; "
     "created with mode 0600 when missing."},
    {"--new", nullptr,
     "Only the messages whose unique id (UIDL) is not recorded in the destination yet."},
    {"--delete", nullptr,
     "Delete on the server the messages stored safely (and those stored by an earlier run "
     "that was cut short); the server removes them at QUIT, after the state is written."},
    {"--limit", "N", "Fetch at most N messages."},
    {"--no-pipelining", nullptr,
     "Send one command at a time even when the server announces PIPELINING."},
};

// ---- send and expand ----------------------------------------------------------------------

const OptionTable kSendOptions = {
    {"--from", "ADDR", "The sender's address (required)."},
    {"--to", "LIST", "The recipients, separated by commas (required)."},
    {"--cc", "LIST", "Recipients of copies."},
    {"--bcc", "LIST",
     "Recipients of blind copies: they get the message, the text does not "
     "name them."},
    {"--reply-to", "LIST", "Where replies go (a Reply-To field)."},
    {"--header", "\"NAME: VALUE\"",
     "One more header field (a name of printable characters without a colon, a value on one "
     "line); not one of the fields the message gets otherwise (To, CC, Bcc, From, Date, "
     "Subject, X-Mailer, Message-ID, MIME-Version, Content-*).",
     true},
    {"--subject", "TEXT", "The subject (required unless --raw; may be empty)."},
    {"--body-file", "FILE", "The body; standard input when FILE is absent or -."},
    {"--attach", "FILE",
     "Attach FILE (repeatable): the message becomes multipart/mixed, the file in base64 under "
     "its name.",
     true},
    {"--raw", "FILE",
     "Send FILE (standard input for -), a complete message, as it stands instead of composing "
     "one; the recipients come from --to, --cc and --bcc, or with -t from its own fields."},
    {"-t", nullptr,
     "With --raw: the recipients are those of the message's To, Cc and Bcc fields (and the "
     "sender its From, unless --from); the Bcc fields are removed before sending."},
    {"--domain", "NAME", "The HELO argument (default: this host's name)."},
};

// The mailing list is the positional LIST, so expand has no options of its own; its login and
// server options come from the two shared groups in its entry.
const OptionTable kExpandOptions = {};
// This --max-time is separate from the one in kServerOptions, because script does not list that
// group: a script sets up its controls through its own statements, not through --host or --port.
// The limit here covers the whole script with all its sessions, not one connection. Adding
// kServerOptions to the script entry would bring in a second row named --max-time.
const OptionTable kScriptOptions = {
    {"--max-time", "SECONDS",
     "End the script after this many seconds in all (a decimal number), wherever it is: its "
     "sessions are closed and qvmail exits with the temporary-failure status 75."},
};

// ---- the command table --------------------------------------------------------------------

const std::vector<CommandSpec>& Commands() {
  // Built on the first call and kept until the program exits; the language makes that first
  // initialization safe across threads. An entry holds the command's name, its positional
  // arguments (brackets for optional ones), a one-line summary, the long description, its option
  // groups and its handler. The groups are pointers to the tables above, not copies, so a shared
  // table is edited in one place. They run from the command's own table to the login group and
  // then the server group, where a command has them. A new command needs an entry here and a
  // handler that takes a const Invocation& and returns the exit status as an int.
  static const std::vector<CommandSpec> kCommands = {
      {"pop stat",
       "",
       "Count the messages in a POP3 mailbox.",
       "Connect, USER, PASS, STAT, QUIT; prints the number of messages.",
       {&kPopStatOptions, &kPopLoginOptions, &kServerOptions},
       RunPopStat},
      {"pop list",
       "[N]",
       "List the messages of a POP3 mailbox with their sizes.",
       "Connect, USER, PASS, LIST, QUIT; prints \"N SIZE\" for message N, or for every message "
       "when N is absent.",
       {&kPopListOptions, &kPopLoginOptions, &kServerOptions},
       RunPopList},
      {"pop retr",
       "N",
       "Retrieve message N of a POP3 mailbox.",
       "Connect, USER, PASS, RETR N, QUIT; prints From, Date, Subject and the body of message "
       "N: for a MIME message the fields with their encoded words decoded and its first text "
       "part, decoded, in UTF-8.",
       {&kPopRetrOptions, &kPopLoginOptions, &kServerOptions},
       RunPopRetr},
      {"pop dele",
       "N",
       "Delete message N of a POP3 mailbox.",
       "Connect, USER, PASS, DELE N, QUIT; the server deletes the message when QUIT succeeds.",
       {&kPopDeleOptions, &kPopLoginOptions, &kServerOptions},
       RunPopDele},
      {"pop uidl",
       "[N]",
       "Show the unique ids of the messages of a POP3 mailbox.",
       "Connect, USER, PASS, UIDL, QUIT; prints \"N UID\" for every message, or the unique id "
       "of message N.",
       {&kPopUidlOptions, &kPopLoginOptions, &kServerOptions},
       RunPopUidl},
      {"pop top",
       "N LINES",
       "Retrieve the header and the first LINES lines of message N.",
       "Connect, USER, PASS, TOP N LINES, QUIT; prints From, Date, Subject and the lines "
       "retrieved, as pop retr does.",
       {&kPopRetrOptions, &kPopLoginOptions, &kServerOptions},
       RunPopTop},
      {"pop fetch",
       "",
       "Fetch a whole POP3 mailbox into a Maildir or an mbox.",
       "Connect, USER, PASS, CAPA, LIST, UIDL, then RETR of every message (pipelined in "
       "windows when the server announces PIPELINING), each message stored as its own bytes "
       "before it is deleted (--delete), then QUIT. The unique ids stored are kept in the "
       "destination (DIR/.qvmail-uidl or FILE.qvmail-uidl), written atomically; a run cut "
       "short at any point and run again stores every message exactly once and deletes none "
       "it has not stored. A progress bar shows on a terminal; a summary line ends the run.",
       {&kPopFetchOptions, &kPopLoginOptions, &kServerOptions},
       RunPopFetch},
      {"pop capa",
       "",
       "List a POP3 server's capabilities.",
       "Connect (and upgrade), CAPA, QUIT; prints the capability lines. No login.",
       {&kPopCapaOptions, &kServerOptions},
       RunPopCapa},
      {"send",
       "",
       "Send one message over SMTP.",
       "Send one message (SendMail): HELO (EHLO for the server's extensions, and AUTH with "
       "--user, over TLS), MAIL, one RCPT per recipient, DATA with the composed message, QUIT. "
       "The body comes from --body-file FILE (read as it is sent, never held whole, unless the "
       "message goes as MIME), or from standard input. Text that is not ASCII "
       "goes as MIME (UTF-8). No option that becomes a header field may hold a line break. "
       "The message goes out in blocks of 65,536 characters (DataPieceSize), not the control's "
       "default pieces of 500.",
       {&kSendOptions, &kSmtpLoginOptions, &kServerOptions},
       RunSend},
      {"expand",
       "LIST",
       "Expand a mailing list over SMTP (EXPN).",
       "Expand the mailing list LIST (ExpandMailList); prints one member per line.",
       {&kExpandOptions, &kSmtpLoginOptions, &kServerOptions},
       RunExpand},
      {"script",
       "[FILE]",
       "Drive the controls by name from a script.",
       "Run the statements of FILE, or of standard input when FILE is absent or -, one per "
       "line (# starts a comment line):\n"
       "new NAME CLASS: CLASS is QVMAIL.QVPOPCtrl.1, QVMAIL.QVSMTPCtrl.1, ListBox or Object; "
       "a control starts reset, its events connected.\n"
       "set NAME PROP VALUE: VALUE is \"text\", an integer, true, false, nothing or a NAME.\n"
       "get NAME PROP: prints NAME.PROP = VALUE.\n"
       "call NAME METHOD [ARG...]: prints NAME.METHOD() = RESULT.\n"
       "sounds print|play: print NAME~PlaySound(\"FILE\") instead of playing.\n"
       "save NAME FILE, load NAME FILE, reset NAME, sleep MS, echo TEXT.\n\n"
       "Strings take the escapes \\r \\n \\t \\\\ \\\" \\xHH. Events print as NAME!EVENT(ARGS); "
       "a refused call prints error: NAME.MEMBER: MESSAGE (0xHRESULT) and the script goes on. "
       "The exit status of a script is 0 when nothing was refused, 1 when a call was refused, "
       "2 when a line cannot be parsed (the script stops there), 75 when --max-time ended it.",
       {&kScriptOptions},
       RunScript},
  };
  // Every call returns a reference to the same vector. It is const and never grows, so references
  // and pointers to its entries stay valid until static objects are destroyed at exit.
  return kCommands;
}

}  // namespace host
}  // namespace qvmail
