// The automation value: the variant that crosses every property get, put and method call,
// and the coercion rules a property put applies before the control sees the value.
#ifndef QVMAIL_FRAMEWORK_VALUE_H_
#define QVMAIL_FRAMEWORK_VALUE_H_

#include <cstdint>
#include <memory>
#include <string>

namespace qvmail {

// Status of an automation call, in the HRESULT numbering so that the Windows facade passes it
// through unchanged.
using HResult = int32_t;

constexpr HResult kSOk = 0;
constexpr HResult kEFail = static_cast<HResult>(0x80004005u);
constexpr HResult kEPointer = static_cast<HResult>(0x80004003u);
constexpr HResult kDispEMemberNotFound = static_cast<HResult>(0x80020003u);
constexpr HResult kDispETypeMismatch = static_cast<HResult>(0x80020005u);
constexpr HResult kDispEUnknownName = static_cast<HResult>(0x80020006u);
constexpr HResult kDispENoNamedArgs = static_cast<HResult>(0x80020007u);
constexpr HResult kDispEOverflow = static_cast<HResult>(0x8002000Au);
constexpr HResult kDispEBadParamCount = static_cast<HResult>(0x8002000Eu);
// A control's refusal of a property value (automation error 380, "Invalid property value").
constexpr HResult kCtlEInvalidPropertyValue = static_cast<HResult>(0x800A017Cu);

inline bool Failed(HResult hr) { return hr < 0; }

// Short text for an automation status ("Type mismatch", "Unknown name", ...).
const char* DescribeHResult(HResult hr);

class Object;
// An automation object reference. Null means "Nothing". Shared ownership stands for the
// object's reference count: the holder of a copy holds one reference.
using ObjectRef = std::shared_ptr<Object>;

enum class VarType : uint8_t { kEmpty, kShort, kLong, kBool, kString, kObject };

const char* VarTypeName(VarType type);

// One automation value. Strings are byte strings in the host's ANSI code page.
class Value {
 public:
  Value() = default;
  static Value Short(int16_t v);
  static Value Long(int32_t v);
  static Value Bool(bool v);
  static Value String(std::string v);
  // A string whose text is UTF-8, for members that carry Unicode text: hosts that keep strings in
  // an 8-bit code page convert it from UTF-8 instead. Equal to the same String otherwise.
  static Value Utf8String(std::string v);
  static Value Object(ObjectRef v);  // a null reference is the value Nothing

  VarType type() const { return type_; }
  bool is_empty() const { return type_ == VarType::kEmpty; }
  bool is_utf8() const { return utf8_; }

  // Accessors of the held alternative; asking for another one is a programming error
  // (asserted), callers coerce first with ChangeType.
  int16_t short_value() const;
  int32_t long_value() const;
  bool bool_value() const;
  const std::string& string_value() const;
  const ObjectRef& object_value() const;

  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  VarType type_ = VarType::kEmpty;
  int32_t number_ = 0;  // short, long and bool (0 or 1)
  std::string text_;
  bool utf8_ = false;
  ObjectRef object_;
};

// Converts `in` to `to` by the automation conversion rules that property puts use:
//  - numbers between the integer types with range checks (out of range: kDispEOverflow);
//  - strings to numbers: optional blanks, an optional sign, decimal digits, an optional
//    fraction rounded half to even, optional trailing blanks ("123" -> 123; "abc", "" ->
//    kDispETypeMismatch; "70000" into a short -> kDispEOverflow); "True"/"False" and
//    "#TRUE#"-style forms are not numbers;
//  - Booleans to numbers: True -> -1, False -> 0; numbers to Boolean: non-zero is True;
//    strings to Boolean: "True"/"False" in any letter case, or a number;
//  - numbers to strings in decimal; Booleans to "True"/"False";
//  - Empty to 0, False or the empty string;
//  - objects convert only to objects (anything else -> kDispETypeMismatch), and only
//    objects and Empty (as Nothing) convert to objects.
// On failure `*out` is left unchanged.
HResult ChangeType(const Value& in, VarType to, Value* out);

}  // namespace qvmail

#endif  // QVMAIL_FRAMEWORK_VALUE_H_
