/*
 * Builds, reads and compares tagged values and converts them between types. Each factory sets the
 * tag together with the field that backs it, and the accessors assert the tag before reading that
 * field. ChangeType chooses a helper by the target type; the helper reads the source into a plain
 * local, and a new Value is assigned only once that has succeeded. Integer targets pass through a
 * 64-bit intermediate, so the range check comes before any narrowing.
 */
#include "framework/value.h"

#include <cassert>
#include <cstdint>
#include <limits>
#include <utility>

namespace qvmail {

const char* DescribeHResult(HResult hr) {
  switch (hr) {
    case kSOk:
      return "Success";
    case kEFail:
      return "Unspecified error";
    case kEPointer:
      return "Invalid pointer";
    case kDispEMemberNotFound:
      return "Member not found";
    case kDispETypeMismatch:
      return "Type mismatch";
    case kDispEUnknownName:
      return "Unknown name";
    case kDispENoNamedArgs:
      return "Named arguments are not supported";
    case kDispEOverflow:
      return "Overflow";
    case kDispEBadParamCount:
      return "Invalid number of parameters";
    case kCtlEInvalidPropertyValue:
      return "Invalid property value";
    default:
      // Codes without a case of their own are told apart by sign alone: negative means failure,
      // anything else counts as success.
      return Failed(hr) ? "Unknown error" : "Success";
  }
}

const char* VarTypeName(VarType type) {
  switch (type) {
    case VarType::kEmpty:
      return "Empty";
    case VarType::kShort:
      return "Integer";
    case VarType::kLong:
      return "Long";
    case VarType::kBool:
      return "Boolean";
    case VarType::kString:
      return "String";
    case VarType::kObject:
      return "Object";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast.
  return "Unknown";
}

// Like the other factories, starts from an empty Value, so the fields that do not belong to the
// new tag keep their defaults.
Value Value::Short(int16_t v) {
  Value out;
  out.type_ = VarType::kShort;
  out.number_ = v;
  return out;
}

Value Value::Long(int32_t v) {
  Value out;
  out.type_ = VarType::kLong;
  out.number_ = v;
  return out;
}

Value Value::Bool(bool v) {
  Value out;
  out.type_ = VarType::kBool;
  // Held as 1, not -1; the automation value of True appears only when ToInteger converts it.
  out.number_ = v ? 1 : 0;
  return out;
}

Value Value::String(std::string v) {
  Value out;
  out.type_ = VarType::kString;
  out.text_ = std::move(v);
  return out;
}

Value Value::Utf8String(std::string v) {
  Value out = String(std::move(v));
  out.utf8_ = true;
  return out;
}

Value Value::Object(ObjectRef v) {
  Value out;
  out.type_ = VarType::kObject;
  out.object_ = std::move(v);
  return out;
}

int16_t Value::short_value() const {
  assert(type_ == VarType::kShort);
  // The cast loses nothing, because the kShort tag is only ever set along with an int16_t.
  return static_cast<int16_t>(number_);
}

int32_t Value::long_value() const {
  assert(type_ == VarType::kLong);
  return number_;
}

bool Value::bool_value() const {
  assert(type_ == VarType::kBool);
  return number_ != 0;
}

// The reference points into this Value, so it must not outlive it, and assigning to the Value
// changes what it shows.
const std::string& Value::string_value() const {
  assert(type_ == VarType::kString);
  return text_;
}

const ObjectRef& Value::object_value() const {
  assert(type_ == VarType::kObject);
  return object_;
}

bool Value::operator==(const Value& other) const {
  // No coercion here: Short(1) and Long(1) differ although both hold 1 in number_.
  if (type_ != other.type_) return false;
  switch (type_) {
    case VarType::kEmpty:
      return true;
    case VarType::kShort:
    case VarType::kLong:
    case VarType::kBool:
      return number_ == other.number_;
    case VarType::kString:
      return text_ == other.text_;
    case VarType::kObject:
      // Compares the pointers, not the contents of the objects; two Nothing values are equal.
      return object_ == other.object_;
  }
  return false;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Works on ASCII letters only and independently of the locale, so code page bytes above 127 stay
// as they are.
char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  // Both must end together, otherwise a prefix such as "tru" would match "true".
  return i == a.size() && b[i] == '\0';
}

std::string TrimBlanks(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A decimal text parsed to an integer. Magnitudes beyond any 32-bit value saturate, which
// is enough to report an overflow for every target type.
struct ParsedNumber {
  int64_t value = 0;      // rounded half to even
  bool non_zero = false;  // any non-zero digit, fraction included (for the Boolean rule)
};

// 2^40 lies far outside the 32-bit range, yet one more step of times 10 plus a digit still fits
// easily in int64_t.
constexpr int64_t kSaturated = int64_t{1} << 40;

HResult ParseDecimal(const std::string& text, ParsedNumber* out) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t magnitude = 0;
  bool any_digit = false;
  bool non_zero = false;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    any_digit = true;
    non_zero = non_zero || text[i] != '0';
    // Once the limit is reached, further digits are still consumed and checked but no longer
    // added, so a digit string of any length cannot overflow.
    if (magnitude < kSaturated) magnitude = magnitude * 10 + (text[i] - '0');
  }
  // The fraction decides the rounding: its first digit against 5, and whether any digit
  // after it is non-zero (an exact half goes to the even neighbour).
  int first_fraction_digit = -1;
  bool fraction_tail_non_zero = false;
  if (i < n && text[i] == '.') {
    ++i;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
      any_digit = true;
      const int digit = text[i] - '0';
      non_zero = non_zero || digit != 0;
      if (first_fraction_digit < 0) {
        first_fraction_digit = digit;
      } else if (digit != 0) {
        fraction_tail_non_zero = true;
      }
    }
  }
  while (i < n && IsBlank(text[i])) ++i;
  // Needs a digit on at least one side of the point: "5." and ".5" pass, while "", "-" and "."
  // fail. Leftover text, as in "12abc" or "1 2", fails too.
  if (!any_digit || i != n) return kDispETypeMismatch;

  bool round_up = false;
  if (first_fraction_digit > 5) {
    round_up = true;
  } else if (first_fraction_digit == 5) {
    // "2.5" stays 2 because 2 is even, "3.5" becomes 4, and "2.51" becomes 3 because of the digit
    // after the 5.
    round_up = fraction_tail_non_zero || (magnitude % 2 != 0);
  }
  if (round_up && magnitude < kSaturated) ++magnitude;
  // The sign is applied after rounding, so halves behave alike on both sides of zero: "-2.5" gives
  // -2.
  out->value = negative ? -magnitude : magnitude;
  out->non_zero = non_zero;
  return kSOk;
}

// Does no range check; the caller must do it before narrowing. `*out` is written only on success.
HResult ToInteger(const Value& in, int64_t* out) {
  switch (in.type()) {
    case VarType::kEmpty:
      *out = 0;
      return kSOk;
    case VarType::kShort:
      *out = in.short_value();
      return kSOk;
    case VarType::kLong:
      *out = in.long_value();
      return kSOk;
    case VarType::kBool:
      *out = in.bool_value() ? -1 : 0;
      return kSOk;
    case VarType::kString: {
      ParsedNumber parsed;
      const HResult hr = ParseDecimal(in.string_value(), &parsed);
      if (Failed(hr)) return hr;
      *out = parsed.value;
      return kSOk;
    }
    case VarType::kObject:
      return kDispETypeMismatch;
  }
  return kDispETypeMismatch;
}

HResult ToBool(const Value& in, bool* out) {
  switch (in.type()) {
    case VarType::kEmpty:
      *out = false;
      return kSOk;
    case VarType::kShort:
      *out = in.short_value() != 0;
      return kSOk;
    case VarType::kLong:
      *out = in.long_value() != 0;
      return kSOk;
    case VarType::kBool:
      *out = in.bool_value();
      return kSOk;
    case VarType::kString: {
      // The trimmed copy serves only the two words; ParseDecimal skips blanks itself and gets the
      // original text.
      const std::string trimmed = TrimBlanks(in.string_value());
      if (EqualsIgnoreCase(trimmed, "true")) {
        *out = true;
        return kSOk;
      }
      if (EqualsIgnoreCase(trimmed, "false")) {
        *out = false;
        return kSOk;
      }
      // Tests the digits rather than the rounded value: "0.4" is True here although ToInteger
      // turns it into 0, and "0.00" is False.
      ParsedNumber parsed;
      const HResult hr = ParseDecimal(in.string_value(), &parsed);
      if (Failed(hr)) return hr;
      *out = parsed.non_zero;
      return kSOk;
    }
    case VarType::kObject:
      return kDispETypeMismatch;
  }
  return kDispETypeMismatch;
}

HResult ToString(const Value& in, std::string* out) {
  switch (in.type()) {
    case VarType::kEmpty:
      out->clear();
      return kSOk;
    case VarType::kShort:
      *out = std::to_string(in.short_value());
      return kSOk;
    case VarType::kLong:
      *out = std::to_string(in.long_value());
      return kSOk;
    case VarType::kBool:
      *out = in.bool_value() ? "True" : "False";
      return kSOk;
    case VarType::kString:
      *out = in.string_value();
      return kSOk;
    case VarType::kObject:
      return kDispETypeMismatch;
  }
  return kDispETypeMismatch;
}

}  // namespace

HResult ChangeType(const Value& in, VarType to, Value* out) {
  if (out == nullptr) return kEPointer;
  switch (to) {
    case VarType::kEmpty:
      // The tag decides, so even Nothing, an object value with a null reference, is refused.
      if (in.type() == VarType::kObject) return kDispETypeMismatch;
      *out = Value();
      return kSOk;
    case VarType::kShort:
    case VarType::kLong: {
      int64_t number = 0;
      const HResult hr = ToInteger(in, &number);
      if (Failed(hr)) return hr;
      if (to == VarType::kShort) {
        // Checked after rounding: "32767.5" rounds to 32768 and overflows, while "-32768.5" rounds
        // to -32768 and fits.
        if (number < std::numeric_limits<int16_t>::min() ||
            number > std::numeric_limits<int16_t>::max()) {
          return kDispEOverflow;
        }
        *out = Value::Short(static_cast<int16_t>(number));
      } else {
        if (number < std::numeric_limits<int32_t>::min() ||
            number > std::numeric_limits<int32_t>::max()) {
          return kDispEOverflow;
        }
        *out = Value::Long(static_cast<int32_t>(number));
      }
      return kSOk;
    }
    case VarType::kBool: {
      bool flag = false;
      const HResult hr = ToBool(in, &flag);
      if (Failed(hr)) return hr;
      *out = Value::Bool(flag);
      return kSOk;
    }
    case VarType::kString: {
      std::string text;
      const HResult hr = ToString(in, &text);
      if (Failed(hr)) return hr;
      *out = Value::String(std::move(text));
      return kSOk;
    }
    case VarType::kObject:
      if (in.type() == VarType::kObject) {
        *out = in;
        return kSOk;
      }
      // The result is tagged kObject with a null reference, so it no longer compares equal to
      // Empty.
      if (in.type() == VarType::kEmpty) {
        *out = Value::Object(nullptr);
        return kSOk;
      }
      return kDispETypeMismatch;
  }
  return kDispETypeMismatch;
}

}  // namespace qvmail
