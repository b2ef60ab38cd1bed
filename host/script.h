// `qvmail script`: a line-by-line scripting host that creates controls by ProgID and drives
// them by member name through their dispatch interface, printing every result and every event
// as it happens, as a form would see them.
//
// Statements (one per line; blank lines and lines whose first non-blank is '#' are skipped):
//   new NAME CLASS          CLASS: a ProgID, ListBox or Object
//   set NAME PROP VALUE     VALUE: "string", integer (a Long), true, false, nothing, or a NAME
//   get NAME PROP           prints NAME.PROP = VALUE
//   call NAME METHOD [ARG...]  prints NAME.METHOD() = RESULT, or NAME.METHOD()
//   sounds print|play
//   save NAME FILE | load NAME FILE | reset NAME
//   sleep MS | echo [TEXT...]
#ifndef QVMAIL_HOST_SCRIPT_H_
#define QVMAIL_HOST_SCRIPT_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "framework/object.h"
#include "host/script_lexer.h"
#include "transport/socket.h"

namespace qvmail {

class AutomationControl;

namespace host {

// Exit statuses of a script run.
constexpr int kScriptOk = 0;       // nothing was refused
constexpr int kScriptRefused = 1;  // at least one call or file operation was refused
constexpr int kScriptBadLine = 2;  // a line could not be parsed

class ScriptHost {
 public:
  // Results and events go to `out`, flushed after every line; parse errors to `err`. The
  // controls it creates connect through `sockets`, which outlives the host.
  ScriptHost(std::FILE* out, std::FILE* err, SocketLayer& sockets = PlatformSocketLayer());
  ~ScriptHost();
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  // Runs the statements read from `in`, named `source_name` in messages. Stops at the first
  // line that cannot be parsed unless `keep_going_on_bad_line` (an interactive session), and
  // returns one of the exit statuses above.
  int Run(std::FILE* in, const std::string& source_name, bool keep_going_on_bad_line);

  // Writes one line of output and flushes it.
  void Emit(const std::string& line);
  bool print_sounds() const { return print_sounds_; }
  std::string NameOf(const ObjectRef& object) const;

 private:
  struct Named;
  class EventPrinter;
  class SoundPrinter;

  // Parses and runs one tokenized line. Returns false with `*error` when it cannot be parsed.
  bool Execute(const std::vector<Token>& tokens, std::string* error);
  bool ParseValue(const Token& token, Value* value, std::string* error) const;
  Named* Find(const std::string& name);
  Named* FindControl(const std::vector<Token>& tokens, std::string* error);
  void Refuse(const std::string& name, const std::string& member, HResult hr);
  void RefuseText(const std::string& what, const std::string& message);

  void New(const std::string& name, const std::string& class_name);
  void Set(Named& target, const std::string& prop, const Value& value);
  void Get(Named& target, const std::string& prop);
  void Call(Named& target, const std::string& method, const std::vector<Value>& args);
  void Save(Named& target, const std::string& path);
  void Load(Named& target, const std::string& path);

  std::FILE* out_;
  std::FILE* err_;
  SocketLayer& sockets_;
  bool print_sounds_ = false;
  bool refused_ = false;
  std::vector<std::unique_ptr<Named>> objects_;
};

}  // namespace host
}  // namespace qvmail

#endif  // QVMAIL_HOST_SCRIPT_H_
