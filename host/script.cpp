/*
 * Reads statements line by line, turns each into tokens and runs it against a table of named
 * objects. Run passes a line through Tokenize and Execute; Execute checks its form, resolves names
 * and values, and hands over to the method for the command. Failures take two routes: a false
 * return with an error text marks a bad line and goes to err_, while a refused operation is
 * printed through Emit, sets refused_ and lets the script go on. Events and printed sounds come
 * back through the two printer classes and the same Emit, so they mix with the results in the
 * order they happen.
 */
#include "host/script.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "framework/control_base.h"
#include "framework/text_bag.h"
#include "host/host_objects.h"
#include "shell/dispatch.h"
#include "transport/socket.h"
#include "transport/sound.h"

namespace qvmail {
namespace host {

// Prints a control's events as they fire: NAME!EVENT(ARG, ...).
class ScriptHost::EventPrinter : public EventSink {
 public:
  // Keeps plain references, so the host and the control must outlive the sink's use; ~ScriptHost
  // unadvises it before any control is released.
  EventPrinter(ScriptHost& host, std::string name, const AutomationControl& control)
      : host_(host), name_(std::move(name)), control_(control) {}

  void OnEvent(int32_t dispid, const std::vector<Value>& args) override {
    const EventEntry* event = control_.FindEvent(dispid);
    std::string line = name_ + "!";
    // An id that the control has no event entry for is still printed, by number: id 7 of pop gives
    // pop!#7(...).
    line += event ? event->name : "#" + std::to_string(dispid);
    line += "(";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) line += ", ";
      line += FormatValue(args[i], [this](const ObjectRef& o) { return host_.NameOf(o); });
    }
    line += ")";
    host_.Emit(line);
  }

 private:
  ScriptHost& host_;
  std::string name_;
  const AutomationControl& control_;
};

// One control's player: prints NAME~PlaySound("FILE") under `sounds print`, else plays.
class ScriptHost::SoundPrinter : public SoundPlayer {
 public:
  SoundPrinter(ScriptHost& host, std::string name) : host_(host), name_(std::move(name)) {}

  int32_t PlaySound(const std::string& file_name, uint32_t flags) override {
    // The mode is read at each sound, so a `sounds` statement also changes controls created before
    // it.
    if (!host_.print_sounds()) return PlatformSoundPlayer().PlaySound(file_name, flags);
    host_.Emit(name_ + "~PlaySound(" + QuoteString(file_name) + ")");
    return 0;
  }

 private:
  ScriptHost& host_;
  std::string name_;
};

// One entry of the name table. For a control, object and control refer to the same instance:
// member calls go through object, while save, load, reset and events need the control type.
struct ScriptHost::Named {
  std::string name;
  // Declared before the control, so that it outlives the control that plays through it.
  std::unique_ptr<SoundPrinter> player;
  ObjectRef object;
  std::shared_ptr<AutomationControl> control;  // null for a host object
  // What AdviseEvents returned, needed to disconnect the sink; it stays 0 and unused for a host
  // object.
  uint32_t events_cookie = 0;
};

namespace {

// ParseValue tries these words, in any letter case, before object names, so an object called True
// could never be passed as a value; `new` therefore turns such names down.
const char* const kKeywords[] = {"true", "false", "nothing"};

bool IsKeyword(const std::string& word) {
  for (const char* k : kKeywords) {
    if (strcasecmp(word.c_str(), k) == 0) return true;
  }
  return false;
}

// The cast shows a negative status by its bit pattern: -2147352573 gives 0x80020003. Ten
// characters and the terminator fit the 16 bytes.
std::string HexStatus(HResult hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
  return text;
}

// The count includes the command word itself, so `new NAME CLASS` is 3.
bool ExpectCount(const std::vector<Token>& tokens, size_t count, const char* usage,
                 std::string* error) {
  if (tokens.size() == count) return true;
  *error = std::string("usage: ") + usage;
  return false;
}

}  // namespace

ScriptHost::ScriptHost(std::FILE* out, std::FILE* err, SocketLayer& sockets)
    : out_(out), err_(err), sockets_(sockets) {}

ScriptHost::~ScriptHost() {
  // Disconnect first so that nothing prints while the controls go; a reset drops the object
  // references the controls hold, which may point at one another.
  for (auto& named : objects_) {
    if (named->control) named->control->control().UnadviseEvents(named->events_cookie);
  }
  // A separate pass: every control is disconnected before the first reset, and every one is reset
  // before the first is freed.
  for (auto& named : objects_) {
    if (named->control) named->control->control().OnResetState();
  }
  while (!objects_.empty()) objects_.pop_back();
}

void ScriptHost::Emit(const std::string& line) {
  // Written by length, so a zero byte in a string value does not cut the line short.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

std::string ScriptHost::NameOf(const ObjectRef& object) const {
  for (const auto& named : objects_) {
    if (named->object == object) return named->name;
  }
  // A member or an event can hand over an object that no script name stands for.
  return "object";
}

int ScriptHost::Run(std::FILE* in, const std::string& source_name, bool keep_going_on_bad_line) {
  bool bad_line = false;
  char* buffer = nullptr;
  size_t capacity = 0;
  int line_number = 0;
  for (;;) {
    // getline reuses and enlarges one buffer for all lines, so it is freed once, after the loop,
    // whichever way the loop ends.
    ssize_t n = getline(&buffer, &capacity, in);
    if (n < 0) break;
    ++line_number;
    std::string line(buffer, static_cast<size_t>(n));
    // One LF, then one CR: "get a B\r\n" becomes "get a B". The last line of a file may have
    // neither.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<Token> tokens;
    std::string error;
    // Execute runs only on a line that Tokenize accepted, and both report through the same error
    // text. Blank and comment lines give no tokens and succeed, but still count in line_number.
    if (!Tokenize(line, &tokens, &error) || !Execute(tokens, &error)) {
      std::fprintf(err_, "qvmail script: %s:%d: %s\n", source_name.c_str(), line_number,
                   error.c_str());
      std::fflush(err_);
      bad_line = true;
      if (!keep_going_on_bad_line) break;
    }
  }
  std::free(buffer);
  // A bad line outranks refusals in the exit status. refused_ belongs to the host, not to this
  // run, and is not cleared here.
  if (bad_line) return kScriptBadLine;
  return refused_ ? kScriptRefused : kScriptOk;
}

// Names match exactly, case included, unlike keywords and class names. The pointer stays valid
// when objects_ grows, because the vector holds owning pointers, not the entries.
ScriptHost::Named* ScriptHost::Find(const std::string& name) {
  for (auto& named : objects_) {
    if (named->name == name) return named.get();
  }
  return nullptr;
}

// Reads tokens[1], so callers check the token count first. It finds host objects too: whoever
// needs a control must still test the entry's control for null.
ScriptHost::Named* ScriptHost::FindControl(const std::vector<Token>& tokens, std::string* error) {
  Named* named = Find(tokens[1].text);
  if (named == nullptr) *error = "no object named " + QuoteString(tokens[1].text);
  return named;
}

// The order decides the type: quoted text is a String whatever it holds, then come integers,
// keywords and object names. So "5" in quotes is a String and a bare 5 a Long.
bool ScriptHost::ParseValue(const Token& token, Value* value, std::string* error) const {
  if (token.quoted) {
    *value = Value::String(token.text);
    return true;
  }
  int32_t number = 0;
  bool out_of_range = false;
  if (ParseInt32(token.text, &number, &out_of_range)) {
    *value = Value::Long(number);
    return true;
  }
  // Without this case 3000000000 would fall through and be reported as no value at all.
  if (out_of_range) {
    *error = "integer out of the 32-bit range: " + token.text;
    return false;
  }
  if (strcasecmp(token.text.c_str(), "true") == 0) {
    *value = Value::Bool(true);
  } else if (strcasecmp(token.text.c_str(), "false") == 0) {
    *value = Value::Bool(false);
  } else if (strcasecmp(token.text.c_str(), "nothing") == 0) {
    *value = Value::Object(nullptr);
  } else {
    for (const auto& named : objects_) {
      if (named->name == token.text) {
        *value = Value::Object(named->object);
        return true;
      }
    }
    *error = "not a value: " + token.text +
             " (a \"string\", an integer, true, false, nothing or an object's name)";
    return false;
  }
  return true;
}

// Returns false for a line that cannot be run as written, which includes naming an unknown object.
// Once an operation has been tried the result is true, even if it was refused: `get a Foo` is a
// bad line without an object a, but only a refusal when a has no Foo.
bool ScriptHost::Execute(const std::vector<Token>& tokens, std::string* error) {
  if (tokens.empty()) return true;
  const Token& verb = tokens[0];
  if (verb.quoted) {
    *error = "a statement begins with a command word";
    return false;
  }
  const std::string& command = verb.text;
  // Object and member names are plain words.
  const bool names_object = command == "new" || command == "set" || command == "get" ||
                            command == "call" || command == "save" || command == "load" ||
                            command == "reset";
  const bool names_member = command == "set" || command == "get" || command == "call";
  // Only the positions that hold names are barred from quotes. The class in `new` and the file in
  // `save` and `load` may be quoted, so a path can contain blanks.
  for (size_t i = 1; i < tokens.size() && i < 3; ++i) {
    if (tokens[i].quoted && ((i == 1 && names_object) || (i == 2 && names_member))) {
      *error = "a name cannot be quoted: " + QuoteString(tokens[i].text);
      return false;
    }
  }

  if (command == "new") {
    if (!ExpectCount(tokens, 3, "new NAME CLASS", error)) return false;
    const std::string& name = tokens[1].text;
    // An identifier cannot start with a digit or a sign, so ParseValue never takes an object's
    // name for an integer.
    if (!IsIdentifier(name) || IsKeyword(name)) {
      *error = "not a usable name: " + name;
      return false;
    }
    if (Find(name) != nullptr) {
      *error = "an object named " + name + " exists already";
      return false;
    }
    New(name, tokens[2].text);
    return true;
  }
  if (command == "set") {
    if (!ExpectCount(tokens, 4, "set NAME PROP VALUE", error)) return false;
    Named* target = FindControl(tokens, error);
    Value value;
    // The value is parsed in full before the property is touched; when the object is unknown too,
    // that is the error reported.
    if (target == nullptr || !ParseValue(tokens[3], &value, error)) return false;
    Set(*target, tokens[2].text, value);
    return true;
  }
  if (command == "get") {
    if (!ExpectCount(tokens, 3, "get NAME PROP", error)) return false;
    Named* target = FindControl(tokens, error);
    if (target == nullptr) return false;
    Get(*target, tokens[2].text);
    return true;
  }
  if (command == "call") {
    if (tokens.size() < 3) {
      *error = "usage: call NAME METHOD [ARG...]";
      return false;
    }
    Named* target = FindControl(tokens, error);
    if (target == nullptr) return false;
    // The size check above keeps this subtraction from wrapping. `call a M 1 2` has five tokens
    // and gives two arguments, all parsed before the method runs.
    std::vector<Value> args(tokens.size() - 3);
    for (size_t i = 3; i < tokens.size(); ++i) {
      if (!ParseValue(tokens[i], &args[i - 3], error)) return false;
    }
    Call(*target, tokens[2].text, args);
    return true;
  }
  if (command == "sounds") {
    if (!ExpectCount(tokens, 2, "sounds print|play", error)) return false;
    if (tokens[1].text == "print") {
      print_sounds_ = true;
    } else if (tokens[1].text == "play") {
      print_sounds_ = false;
    } else {
      *error = "usage: sounds print|play";
      return false;
    }
    return true;
  }
  if (command == "save" || command == "load") {
    if (!ExpectCount(tokens, 3, command == "save" ? "save NAME FILE" : "load NAME FILE", error)) {
      return false;
    }
    Named* target = FindControl(tokens, error);
    if (target == nullptr) return false;
    if (command == "save") {
      Save(*target, tokens[2].text);
    } else {
      Load(*target, tokens[2].text);
    }
    return true;
  }
  if (command == "reset") {
    if (!ExpectCount(tokens, 2, "reset NAME", error)) return false;
    Named* target = FindControl(tokens, error);
    if (target == nullptr) return false;
    if (target->control) {
      target->control->control().OnResetState();
    } else {
      RefuseText("reset " + target->name, "not a control");
    }
    return true;
  }
  if (command == "sleep") {
    int32_t ms = 0;
    if (!ExpectCount(tokens, 2, "sleep MS", error)) return false;
    // Zero is accepted; the longest sleep is 2147483647 ms, nearly 25 days.
    if (tokens[1].quoted || !ParseInt32(tokens[1].text, &ms) || ms < 0) {
      *error = "sleep takes a number of milliseconds: " + tokens[1].text;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  }
  if (command == "echo") {
    std::string line;
    // Tokens are joined by single blanks, so spacing survives only inside quotes; `echo` alone
    // prints an empty line.
    for (size_t i = 1; i < tokens.size(); ++i) {
      if (i > 1) line += ' ';
      line += tokens[i].text;
    }
    Emit(line);
    return true;
  }
  *error = "unknown command: " + command;
  return false;
}

void ScriptHost::Refuse(const std::string& name, const std::string& member, HResult hr) {
  refused_ = true;
  Emit("error: " + name + "." + member + ": " + DescribeHResult(hr) + " (" + HexStatus(hr) + ")");
}

void ScriptHost::RefuseText(const std::string& what, const std::string& message) {
  refused_ = true;
  Emit("error: " + what + ": " + message);
}

// The entry joins objects_ only at the end, so after an unknown class it is dropped and the name
// stays free.
void ScriptHost::New(const std::string& name, const std::string& class_name) {
  auto named = std::make_unique<Named>();
  named->name = name;
  if (strcasecmp(class_name.c_str(), "ListBox") == 0) {
    named->object =
        std::make_shared<ListBoxObject>(name, [this](const std::string& line) { Emit(line); });
  } else if (strcasecmp(class_name.c_str(), "Object") == 0) {
    named->object = std::make_shared<EmptyObject>();
  } else {
    // The player comes first because the control is given a bare pointer to it; the entry owns
    // both.
    named->player = std::make_unique<SoundPrinter>(*this, name);
    named->control = CreateControlByProgId(class_name, sockets_, named->player.get());
    if (!named->control) {
      RefuseText("new " + name, "no class registered as " + QuoteString(class_name));
      return;
    }
    named->object = named->control;
    // The sink is connected after creation, so nothing fired while the control was being built is
    // printed.
    named->events_cookie = named->control->control().AdviseEvents(
        std::make_shared<EventPrinter>(*this, name, *named->control));
  }
  objects_.push_back(std::move(named));
}

void ScriptHost::Set(Named& target, const std::string& prop, const Value& value) {
  HResult hr = InvokeByName(*target.object, prop, kInvokePropertyPut, {value}, nullptr);
  // Success prints nothing; only a refusal leaves a line.
  if (Failed(hr)) Refuse(target.name, prop, hr);
}

void ScriptHost::Get(Named& target, const std::string& prop) {
  Value result;
  HResult hr = InvokeByName(*target.object, prop, kInvokePropertyGet, {}, &result);
  if (Failed(hr)) {
    Refuse(target.name, prop, hr);
    return;
  }
  Emit(target.name + "." + prop + " = " +
       FormatValue(result, [this](const ObjectRef& o) { return NameOf(o); }));
}

void ScriptHost::Call(Named& target, const std::string& method, const std::vector<Value>& args) {
  Value result;
  // Events fired while the method runs are printed at once, so they come before the result line.
  HResult hr = InvokeByName(*target.object, method, kInvokeMethod, args, &result);
  if (Failed(hr)) {
    Refuse(target.name, method, hr);
    return;
  }
  std::string line = target.name + "." + method + "()";
  if (!result.is_empty()) {
    line += " = " + FormatValue(result, [this](const ObjectRef& o) { return NameOf(o); });
  }
  Emit(line);
}

void ScriptHost::Save(Named& target, const std::string& path) {
  if (!target.control) {
    RefuseText("save " + target.name, "not a control");
    return;
  }
  PropertyBag bag;
  target.control->control().Save(bag);
  std::string error;
  if (!SaveBagFile(path, bag, &error)) RefuseText("save " + target.name, error);
}

void ScriptHost::Load(Named& target, const std::string& path) {
  if (!target.control) {
    RefuseText("load " + target.name, "not a control");
    return;
  }
  PropertyBag bag;
  std::string error;
  // The file is read into a bag first, so one that cannot be loaded leaves the control as it was.
  if (!LoadBagFile(path, &bag, &error)) {
    RefuseText("load " + target.name, error);
    return;
  }
  target.control->control().Load(bag);
}

}  // namespace host
}  // namespace qvmail
