// Lets GoogleTest print a Value when a comparison fails.
#ifndef QVMAIL_TESTS_FRAMEWORK_VALUE_PRINTER_H_
#define QVMAIL_TESTS_FRAMEWORK_VALUE_PRINTER_H_

#include <ostream>

#include "framework/text_bag.h"
#include "framework/value.h"

namespace qvmail {

// Prints the type name first, so a Short and a Long of equal value can be told apart in a failure
// message. GoogleTest finds this overload through the namespace of Value, so it has to stay in
// qvmail. Strings are quoted to keep control bytes visible.
inline void PrintTo(const Value& v, std::ostream* os) {
  *os << VarTypeName(v.type());
  switch (v.type()) {
    case VarType::kShort:
      *os << " " << v.short_value();
      break;
    case VarType::kLong:
      *os << " " << v.long_value();
      break;
    case VarType::kBool:
      *os << (v.bool_value() ? " True" : " False");
      break;
    case VarType::kString:
      *os << " " << QuoteString(v.string_value());
      break;
    case VarType::kObject:
      *os << (v.object_value() ? " (object)" : " Nothing");
      break;
    case VarType::kEmpty:
      break;
  }
}

}  // namespace qvmail

#endif  // QVMAIL_TESTS_FRAMEWORK_VALUE_PRINTER_H_
