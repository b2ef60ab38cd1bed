// The stream persistence loader: any bytes load into either control without harm, and what
// the control then saves loads back to the same state.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/control_fixture.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvmail;
  if (size < 1) return 0;
  const char* prog_id = fuzz::kProgIds[data[0] % 2];
  PropertyStream stream(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  auto control = fuzz::NewControl(prog_id);
  control->control().Load(stream);

  PropertyStream saved;
  control->control().Save(saved);
  PropertyStream reread(saved.bytes());
  auto other = fuzz::NewControl(prog_id);
  other->control().Load(reread);
  QV_FUZZ_CHECK(!reread.damaged());
  PropertyStream saved_again;
  other->control().Save(saved_again);
  QV_FUZZ_CHECK(saved_again.bytes() == saved.bytes());

  // Reading value after value, whatever kinds the bytes claim, ends.
  PropertyStream raw(std::string(reinterpret_cast<const char*>(data), size));
  Value value;
  for (size_t reads = 0; raw.Read("", &value); ++reads) QV_FUZZ_CHECK(reads <= size);
  return 0;
}
