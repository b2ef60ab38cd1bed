/*
 * Calls objects by member name and implements a list box that scripts can drive. InvokeByName
 * turns a name into a dispatch id with GetIdOfName and passes that id to Invoke; ListBoxObject
 * answers both steps for its two methods, changing items_ and reporting each change to trace_ if
 * one is set. The remaining functions turn values and socket event codes into text.
 */
#include "host/host_objects.h"

#include <strings.h>

#include "framework/text_bag.h"
#include "transport/wsa_errors.h"

namespace qvmail {
namespace host {

HResult InvokeByName(Object& object, const std::string& member, uint16_t flags,
                     const std::vector<Value>& args, Value* result) {
  int32_t dispid = 0;
  HResult hr = object.GetIdOfName(member, &dispid);
  // An unknown name ends here, with the caller's result untouched.
  if (Failed(hr)) return hr;
  return object.Invoke(dispid, flags, args, result);
}

namespace {
constexpr int32_t kDispIdClear = 1;
constexpr int32_t kDispIdAddItem = 2;
}  // namespace

HResult ListBoxObject::GetIdOfName(const std::string& name, int32_t* dispid) {
  if (strcasecmp(name.c_str(), "Clear") == 0) {
    *dispid = kDispIdClear;
  } else if (strcasecmp(name.c_str(), "AddItem") == 0) {
    *dispid = kDispIdAddItem;
  } else {
    return kDispEUnknownName;
  }
  return kSOk;
}

// The id and the call kind are checked before anything is written; the result is then emptied,
// even if the argument count turns out wrong.
HResult ListBoxObject::Invoke(int32_t dispid, uint16_t flags, const std::vector<Value>& args,
                              Value* result) {
  if (dispid != kDispIdClear && dispid != kDispIdAddItem) return kDispEMemberNotFound;
  if (!(flags & kInvokeMethod)) return kDispEMemberNotFound;
  if (result) *result = Value();
  if (dispid == kDispIdClear) {
    if (!args.empty()) return kDispEBadParamCount;
    items_.clear();
    if (trace_) trace_(name_ + "!Clear()");
    return kSOk;
  }
  if (args.size() != 1) return kDispEBadParamCount;
  Value text;
  // Converting before the push means that a value with no string form leaves the list as it was.
  HResult hr = ChangeType(args[0], VarType::kString, &text);
  if (Failed(hr)) return hr;
  items_.push_back(text.string_value());
  if (trace_) trace_(name_ + "!AddItem(" + QuoteString(text.string_value()) + ")");
  return kSOk;
}

std::string FormatValue(const Value& value,
                        const std::function<std::string(const ObjectRef&)>& name_of) {
  switch (value.type()) {
    case VarType::kEmpty:
      return "Empty";
    case VarType::kShort:
      return std::to_string(value.short_value());
    case VarType::kLong:
      return std::to_string(value.long_value());
    case VarType::kBool:
      return value.bool_value() ? "True" : "False";
    case VarType::kString:
      return QuoteString(value.string_value());
    case VarType::kObject:
      // A null reference is caught here, so name_of is called only with an object.
      if (!value.object_value()) return "Nothing";
      return "<" + name_of(value.object_value()) + ">";
  }
  return "?";
}

// Event codes are the Winsock error numbers less 10000: 60 is looked up as 10060, the time-out.
std::string DescribeWsaEventCode(int32_t event_code) { return WsaErrorText(event_code + 10000); }

}  // namespace host
}  // namespace qvmail
