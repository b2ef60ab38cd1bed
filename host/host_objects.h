// Objects that the command-line host hands to the controls, and the helpers with which the host
// calls any automation object by member name, the way a late-binding host does.
#ifndef QVMAIL_HOST_HOST_OBJECTS_H_
#define QVMAIL_HOST_HOST_OBJECTS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/object.h"
#include "framework/value.h"

namespace qvmail {
namespace host {

// Looks `member` up by name and invokes it. `result` may be null.
HResult InvokeByName(Object& object, const std::string& member, uint16_t flags,
                     const std::vector<Value>& args, Value* result);

// A list box as the SMTP control sees it: the methods Clear() and AddItem(text). Each
// performed call is reported to `trace` (as `NAME!Clear()` / `NAME!AddItem("text")`) when one
// is given, and the items are kept.
class ListBoxObject : public Object {
 public:
  using Trace = std::function<void(const std::string& line)>;
  ListBoxObject(std::string name, Trace trace) : name_(std::move(name)), trace_(std::move(trace)) {}

  HResult GetIdOfName(const std::string& name, int32_t* dispid) override;
  HResult Invoke(int32_t dispid, uint16_t flags, const std::vector<Value>& args,
                 Value* result) override;

  const std::vector<std::string>& items() const { return items_; }

 private:
  std::string name_;
  Trace trace_;
  std::vector<std::string> items_;
};

// An object with no members at all: every name is unknown.
class EmptyObject : public Object {
 public:
  HResult GetIdOfName(const std::string&, int32_t*) override { return kDispEUnknownName; }
  HResult Invoke(int32_t, uint16_t, const std::vector<Value>&, Value*) override {
    return kDispEMemberNotFound;
  }
};

// Formats a value as the script host prints it: strings quoted with escapes, integers in
// decimal, True/False, Nothing, Empty, and objects as `<NAME>` with the name `name_of` gives.
std::string FormatValue(const Value& value,
                        const std::function<std::string(const ObjectRef&)>& name_of);

// The meaning of a WSAError event's number (the Windows Sockets code less 10000), e.g.
// "connection refused" for 61; a generic text for numbers without one.
std::string DescribeWsaEventCode(int32_t event_code);

}  // namespace host
}  // namespace qvmail

#endif  // QVMAIL_HOST_HOST_OBJECTS_H_
