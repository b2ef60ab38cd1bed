// The automation value coercions: every value converts to every type with a result of that
// type or a failure that leaves the target alone, and numbers survive a trip through text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/value.h"
#include "fuzz/fuzz_check.h"

namespace {

using qvmail::ChangeType;
using qvmail::Failed;
using qvmail::Value;
using qvmail::VarType;

constexpr VarType kTypes[] = {VarType::kEmpty, VarType::kShort,  VarType::kLong,
                              VarType::kBool,  VarType::kString, VarType::kObject};

Value MakeValue(FuzzedDataProvider& provider) {
  switch (provider.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return Value();
    case 1:
      return Value::Short(provider.ConsumeIntegral<int16_t>());
    case 2:
      return Value::Long(provider.ConsumeIntegral<int32_t>());
    case 3:
      return Value::Bool(provider.ConsumeBool());
    case 4:
      return Value::String(provider.ConsumeRandomLengthString(64));
    default:
      return Value::Object(nullptr);
  }
}

// A number converted to text and back is the same number.
void CheckThroughText(const Value& number, VarType type) {
  Value text, back;
  QV_FUZZ_CHECK(!Failed(ChangeType(number, VarType::kString, &text)));
  QV_FUZZ_CHECK(!Failed(ChangeType(text, type, &back)));
  QV_FUZZ_CHECK(back == number);
}

// The number a short decimal text (blanks, a sign, at most 9 digits, a fraction of at most 6)
// stands for, by the C library's reading and rounding half to even; false for other texts.
bool PlainDecimal(const std::string& text, double* rounded) {
  size_t i = 0, n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (n > i && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
  const std::string core = text.substr(i, n - i);
  size_t p = core.empty() ? 0 : (core[0] == '+' || core[0] == '-') ? 1 : 0;
  size_t whole = 0, fraction = 0;
  while (p < core.size() && std::isdigit(static_cast<unsigned char>(core[p]))) ++p, ++whole;
  if (p < core.size() && core[p] == '.') {
    ++p;
    while (p < core.size() && std::isdigit(static_cast<unsigned char>(core[p]))) ++p, ++fraction;
  }
  if (p != core.size() || whole + fraction == 0 || whole > 9 || fraction > 6) return false;
  *rounded = std::nearbyint(std::strtod(core.c_str(), nullptr));  // to nearest, ties to even
  return true;
}

// A string put into a number property gives that number, or an overflow out of the range.
void CheckDecimal(const std::string& text) {
  double number = 0;
  if (!PlainDecimal(text, &number)) return;
  const struct {
    VarType type;
    double low, high;
  } targets[] = {{VarType::kShort, -32768, 32767}, {VarType::kLong, -2147483648.0, 2147483647.0}};
  for (const auto& target : targets) {
    Value out;
    const qvmail::HResult hr = ChangeType(Value::String(text), target.type, &out);
    if (number < target.low || number > target.high) {
      QV_FUZZ_CHECK(hr == qvmail::kDispEOverflow);
      continue;
    }
    QV_FUZZ_CHECK(!Failed(hr));
    const double got = target.type == VarType::kShort ? out.short_value() : out.long_value();
    QV_FUZZ_CHECK(got == number);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // A first byte with its low bit set: the rest is one string (the common case of a put).
  FuzzedDataProvider provider(data + 1, size - 1);
  const Value in = (data[0] & 1) != 0 ? Value::String(provider.ConsumeRemainingBytesAsString())
                                      : MakeValue(provider);
  const Value marker = Value::String("unchanged");
  for (VarType to : kTypes) {
    Value out = marker;
    const qvmail::HResult hr = ChangeType(in, to, &out);
    if (Failed(hr)) {
      QV_FUZZ_CHECK(out == marker);
      continue;
    }
    QV_FUZZ_CHECK(out.type() == to);
    if (to == in.type()) QV_FUZZ_CHECK(out == in);
    if (to == VarType::kShort || to == VarType::kLong) CheckThroughText(out, to);
    if (to == VarType::kBool) CheckThroughText(out, to);
  }
  if (in.type() == VarType::kString) CheckDecimal(in.string_value());
  qvmail::DescribeHResult(static_cast<qvmail::HResult>(provider.ConsumeIntegral<uint32_t>()));
  return 0;
}
