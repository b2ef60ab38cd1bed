/*
 * Checks how a Value is converted from one kind to another, when two values are equal, and how
 * error codes are described. The conversion rules sit in one table of Coercion rows, and a single
 * loop runs ChangeType on each row and compares both the result code and the output. Failed
 * conversions are checked as closely as successful ones, because callers rely on the target
 * staying unchanged.
 */
#include "framework/value.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/object.h"
#include "tests/framework/value_printer.h"

namespace qvmail {

namespace {

// Serves as a distinct object to point at; its members are not called by these tests.
class NullObject : public Object {
 public:
  HResult GetIdOfName(const std::string&, int32_t*) override { return kDispEUnknownName; }
  HResult Invoke(int32_t, uint16_t, const std::vector<Value>&, Value*) override {
    return kDispEMemberNotFound;
  }
};

// One row of the conversion table: ChangeType(in, to) must return hr and, on success, produce out.
struct Coercion {
  const char* name;
  Value in;
  VarType to;
  HResult hr;
  Value out;  // ignored when hr fails
};

TEST(ChangeType, FollowsTheAutomationRules) {
  // Shared by the input and the expected output, because objects are equal only when they are the
  // same one.
  const ObjectRef object = std::make_shared<NullObject>();
  // Text is read as a decimal number and rounded half to even, so 1.5 and 2.5 both give 2 and -3.5
  // gives -4. The range is checked after rounding: 32767.5 becomes 32768 and overflows. Text that
  // is a number but too large is an overflow, while text that is no number is a type mismatch.
  // Boolean targets test for non-zero before any rounding, so 0.25 is True although it would round
  // to 0. As a number, True is -1.
  const std::vector<Coercion> cases = {
      // Strings to 16-bit integers.
      {"digits", Value::String("123"), VarType::kShort, kSOk, Value::Short(123)},
      {"blanks around", Value::String(" 12 "), VarType::kShort, kSOk, Value::Short(12)},
      {"tabs around", Value::String("\t7\t"), VarType::kShort, kSOk, Value::Short(7)},
      {"plus sign", Value::String("+5"), VarType::kShort, kSOk, Value::Short(5)},
      {"lowest short", Value::String("-32768"), VarType::kShort, kSOk, Value::Short(-32768)},
      {"highest short", Value::String("32767"), VarType::kShort, kSOk, Value::Short(32767)},
      {"one past highest", Value::String("32768"), VarType::kShort, kDispEOverflow, {}},
      {"one below lowest", Value::String("-32769"), VarType::kShort, kDispEOverflow, {}},
      {"too large for short", Value::String("70000"), VarType::kShort, kDispEOverflow, {}},
      {"huge digit run",
       Value::String("123456789012345678901234567890"),
       VarType::kLong,
       kDispEOverflow,
       {}},
      {"half rounds to even up", Value::String("1.5"), VarType::kShort, kSOk, Value::Short(2)},
      {"half rounds to even down", Value::String("2.5"), VarType::kShort, kSOk, Value::Short(2)},
      {"above half rounds up", Value::String("2.51"), VarType::kShort, kSOk, Value::Short(3)},
      {"below half rounds down", Value::String("2.49"), VarType::kShort, kSOk, Value::Short(2)},
      {"negative half to even", Value::String("-2.5"), VarType::kShort, kSOk, Value::Short(-2)},
      {"negative half odd", Value::String("-3.5"), VarType::kShort, kSOk, Value::Short(-4)},
      {"fraction only", Value::String(".5"), VarType::kShort, kSOk, Value::Short(0)},
      {"rounding crosses range", Value::String("32767.5"), VarType::kShort, kDispEOverflow, {}},
      {"letters", Value::String("abc"), VarType::kShort, kDispETypeMismatch, {}},
      {"empty string", Value::String(""), VarType::kShort, kDispETypeMismatch, {}},
      {"only blanks", Value::String("   "), VarType::kShort, kDispETypeMismatch, {}},
      {"sign alone", Value::String("-"), VarType::kShort, kDispETypeMismatch, {}},
      {"trailing letters", Value::String("12abc"), VarType::kShort, kDispETypeMismatch, {}},
      {"inner blank", Value::String("1 2"), VarType::kShort, kDispETypeMismatch, {}},
      {"blank after sign", Value::String("- 2"), VarType::kShort, kDispETypeMismatch, {}},
      {"two points", Value::String("1.2.3"), VarType::kShort, kDispETypeMismatch, {}},
      {"True is not a number", Value::String("True"), VarType::kShort, kDispETypeMismatch, {}},
      {"#TRUE# is not a number", Value::String("#TRUE#"), VarType::kLong, kDispETypeMismatch, {}},
      // Between the integer types.
      {"long to short", Value::Long(110), VarType::kShort, kSOk, Value::Short(110)},
      {"long overflows short", Value::Long(70000), VarType::kShort, kDispEOverflow, {}},
      {"negative long to short", Value::Long(-32768), VarType::kShort, kSOk, Value::Short(-32768)},
      {"short to long", Value::Short(-5), VarType::kLong, kSOk, Value::Long(-5)},
      {"string to long", Value::String("-2147483648"), VarType::kLong, kSOk,
       Value::Long(-2147483647 - 1)},
      {"string overflows long", Value::String("2147483648"), VarType::kLong, kDispEOverflow, {}},
      // Booleans.
      {"True to short", Value::Bool(true), VarType::kShort, kSOk, Value::Short(-1)},
      {"False to long", Value::Bool(false), VarType::kLong, kSOk, Value::Long(0)},
      {"non-zero to Boolean", Value::Short(2), VarType::kBool, kSOk, Value::Bool(true)},
      {"zero to Boolean", Value::Long(0), VarType::kBool, kSOk, Value::Bool(false)},
      {"\"true\" any case", Value::String("tRuE"), VarType::kBool, kSOk, Value::Bool(true)},
      {"\"FALSE\"", Value::String("FALSE"), VarType::kBool, kSOk, Value::Bool(false)},
      {"numeric string to Boolean", Value::String("-1"), VarType::kBool, kSOk, Value::Bool(true)},
      {"zero string to Boolean", Value::String("0"), VarType::kBool, kSOk, Value::Bool(false)},
      {"small fraction is non-zero", Value::String("0.25"), VarType::kBool, kSOk,
       Value::Bool(true)},
      {"word to Boolean", Value::String("yes"), VarType::kBool, kDispETypeMismatch, {}},
      {"True to string", Value::Bool(true), VarType::kString, kSOk, Value::String("True")},
      {"False to string", Value::Bool(false), VarType::kString, kSOk, Value::String("False")},
      // Numbers to strings.
      {"short to string", Value::Short(-12), VarType::kString, kSOk, Value::String("-12")},
      {"long to string", Value::Long(2147483647), VarType::kString, kSOk,
       Value::String("2147483647")},
      // Empty.
      {"Empty to short", Value(), VarType::kShort, kSOk, Value::Short(0)},
      {"Empty to Boolean", Value(), VarType::kBool, kSOk, Value::Bool(false)},
      {"Empty to string", Value(), VarType::kString, kSOk, Value::String("")},
      {"Empty to object is Nothing", Value(), VarType::kObject, kSOk, Value::Object(nullptr)},
      // Objects.
      {"object to object", Value::Object(object), VarType::kObject, kSOk, Value::Object(object)},
      {"Nothing to object", Value::Object(nullptr), VarType::kObject, kSOk, Value::Object(nullptr)},
      {"object to string", Value::Object(object), VarType::kString, kDispETypeMismatch, {}},
      {"object to short", Value::Object(object), VarType::kShort, kDispETypeMismatch, {}},
      {"Nothing to Boolean", Value::Object(nullptr), VarType::kBool, kDispETypeMismatch, {}},
      {"object to Empty", Value::Object(object), VarType::kEmpty, kDispETypeMismatch, {}},
      {"string to object", Value::String("List1"), VarType::kObject, kDispETypeMismatch, {}},
      {"number to object", Value::Long(0), VarType::kObject, kDispETypeMismatch, {}},
  };
  for (const Coercion& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects this text, so it reveals both a failed conversion that wrote to the target
    // and a successful one that did not.
    const Value sentinel = Value::String("unchanged");
    Value out = sentinel;
    const HResult hr = ChangeType(c.in, c.to, &out);
    // The description turns a wrong code into words in the failure message.
    EXPECT_EQ(hr, c.hr) << DescribeHResult(hr);
    if (Failed(c.hr)) {
      EXPECT_EQ(out, sentinel) << "a failed conversion must leave the target alone";
    } else {
      EXPECT_EQ(out, c.out);
    }
  }
}

// Source and target may be the same object, so a conversion has to finish with its input before it
// overwrites the output. The blanks are lost on the way: " 110 " becomes the Short 110 and then
// "110".
TEST(ChangeType, MayConvertInPlace) {
  Value v = Value::String(" 110 ");
  ASSERT_EQ(ChangeType(v, VarType::kShort, &v), kSOk);
  EXPECT_EQ(v, Value::Short(110));
  ASSERT_EQ(ChangeType(v, VarType::kString, &v), kSOk);
  EXPECT_EQ(v, Value::String("110"));
}

// Equality never converts. A Short 1 differs from a Long 1, which is why tests of parsed text have
// to expect the exact integer width.
TEST(Value, EqualityNeedsTheSameKind) {
  EXPECT_NE(Value::Short(1), Value::Long(1));
  EXPECT_NE(Value::Bool(true), Value::Short(1));
  EXPECT_NE(Value(), Value::String(""));
  // Empty and Nothing are different values, even though converting Empty to an object succeeds and
  // gives Nothing.
  EXPECT_NE(Value(), Value::Object(nullptr));
  EXPECT_EQ(Value::String("a"), Value::String("a"));
  // Two objects of the same class are unequal: the reference is compared, not what it points to.
  EXPECT_NE(Value::Object(std::make_shared<NullObject>()),
            Value::Object(std::make_shared<NullObject>()));
}

TEST(DescribeHResult, NamesTheAutomationErrors) {
  // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(DescribeHResult(kDispETypeMismatch), "Type mismatch");
  EXPECT_STREQ(DescribeHResult(kDispEUnknownName), "Unknown name");
  EXPECT_STREQ(DescribeHResult(kDispEOverflow), "Overflow");
  // A code without a description gives a fallback text, so the result can go straight into a
  // message.
  EXPECT_STREQ(DescribeHResult(static_cast<HResult>(0x80001234u)), "Unknown error");
}

}  // namespace
}  // namespace qvmail
