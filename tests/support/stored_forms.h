// Stored forms of an older version of a control: a stream cut just before a named property,
// as a version that did not know that property (or any after it) wrote it.
#ifndef QVMAIL_TESTS_SUPPORT_STORED_FORMS_H_
#define QVMAIL_TESTS_SUPPORT_STORED_FORMS_H_

#include <map>
#include <string>

#include "framework/control_base.h"
#include "framework/prop_exchange.h"

namespace qvmail {
namespace test {

// A stream that notes where each property's value starts.
class OffsetStream : public PropertyStream {
 public:
  void Write(const std::string& name, const Value& value) override {
    offsets_.emplace(name, bytes().size());
    PropertyStream::Write(name, value);
  }
  // The bytes before property `name` (all of them when it was not written).
  std::string Before(const std::string& name) const {
    auto it = offsets_.find(name);
    return it == offsets_.end() ? bytes() : bytes().substr(0, it->second);
  }

 private:
  std::map<std::string, size_t> offsets_;
};

// `control`'s stream form as a version without `first_unknown` and what follows it wrote it.
inline std::string StreamBefore(ControlBase& control, const std::string& first_unknown) {
  OffsetStream stream;
  control.Save(stream, false);
  return stream.Before(first_unknown);
}

}  // namespace test
}  // namespace qvmail

#endif  // QVMAIL_TESTS_SUPPORT_STORED_FORMS_H_
