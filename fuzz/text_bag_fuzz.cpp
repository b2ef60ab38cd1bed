// The text property-bag reader: a text it accepts survives writing and reading again, and a
// control that loads it saves what it then loads back. Quoted strings round-trip every byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/text_bag.h"
#include "fuzz/control_fixture.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvmail;
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string bytes;
  size_t pos = 0;
  const std::string quoted = QuoteString(text);
  QV_FUZZ_CHECK(UnquoteString(quoted, &pos, &bytes) && pos == quoted.size() && bytes == text);
  pos = 0;
  if (UnquoteString(text, &pos, &bytes)) QV_FUZZ_CHECK(pos <= text.size());

  PropertyBag bag;
  std::string error;
  if (!ParseBag(text, &bag, &error)) {
    QV_FUZZ_CHECK(bag.entries().empty() && !error.empty());
    return 0;
  }
  PropertyBag again;
  QV_FUZZ_CHECK(ParseBag(SerializeBag(bag), &again, &error));
  QV_FUZZ_CHECK(fuzz::SameEntries(bag, again));
  BagHoldsSecret(bag);

  for (const char* prog_id : fuzz::kProgIds) {
    auto control = fuzz::NewControl(prog_id);
    control->control().Load(bag);
    const PropertyBag saved = fuzz::Saved(*control);
    auto other = fuzz::NewControl(prog_id);
    PropertyBag stored;
    QV_FUZZ_CHECK(ParseBag(SerializeBag(saved), &stored, &error));
    other->control().Load(stored);
    QV_FUZZ_CHECK(fuzz::SameEntries(saved, fuzz::Saved(*other)));
  }
  return 0;
}
