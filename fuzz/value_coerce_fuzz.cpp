// The automation value coercions: every value converts to every type with a result of that
// type or a failure that leaves the target alone, and numbers survive a trip through text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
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
  qvmail::DescribeHResult(static_cast<qvmail::HResult>(provider.ConsumeIntegral<uint32_t>()));
  return 0;
}
