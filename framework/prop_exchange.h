// Property exchange: one routine per control describes its persisted properties once, and the
// same routine saves them, loads them or resets them to their defaults.
#ifndef QVMAIL_FRAMEWORK_PROP_EXCHANGE_H_
#define QVMAIL_FRAMEWORK_PROP_EXCHANGE_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/value.h"

namespace qvmail {

// Where persisted properties live. Two kinds exist: a named bag (the host's property bag; on
// Linux a text file) and a sequential stream (the host's stream), which ignores names and
// keeps values in exchange order.
class PropertyStore {
 public:
  virtual ~PropertyStore() = default;
  // Reads the value stored under `name`. Returns false when the store has no such value, in
  // which case the exchange takes the property's default or leaves the member unchanged.
  virtual bool Read(const std::string& name, Value* value) = 0;
  virtual void Write(const std::string& name, const Value& value) = 0;
};

// A named property bag kept in memory, in insertion order. Writing a name again replaces the
// value in place (the entry keeps the place of the name's first write). Read and Write take
// constant time on average, so filling a bag is linear in its size.
class PropertyBag : public PropertyStore {
 public:
  bool Read(const std::string& name, Value* value) override;
  void Write(const std::string& name, const Value& value) override;

  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }
  void Clear() {
    entries_.clear();
    index_.clear();
  }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
  std::unordered_map<std::string, size_t> index_;  // name -> its place in entries_
};

// A sequential stream of values: Write appends, Read takes the next value whatever the name.
// The bytes are a self-describing sequence (one type byte, then the value: 16-bit and 32-bit
// integers little-endian, Booleans one byte, strings as a 32-bit little-endian length and the
// bytes, objects as the type byte alone since a host object cannot be stored). Reading past the
// end, or a value of a kind the reader did not expect, reads as absent.
class PropertyStream : public PropertyStore {
 public:
  PropertyStream() = default;
  explicit PropertyStream(std::string bytes) : bytes_(std::move(bytes)) {}

  bool Read(const std::string& name, Value* value) override;
  void Write(const std::string& name, const Value& value) override;

  const std::string& bytes() const { return bytes_; }
  // True when the last Read found bytes it could not decode (a damaged stream). Such bytes are
  // not skipped: every later Read reports them again, so the values before the damage are all
  // that a damaged stream yields.
  bool damaged() const { return damaged_; }

 private:
  std::string bytes_;
  size_t read_pos_ = 0;
  bool damaged_ = false;
};

// The version of the persisted form: major in the high 16 bits, minor in the low 16 bits.
constexpr uint32_t kPersistVersion10 = 0x00010000;

class PropExchange {
 public:
  enum class Mode { kSave, kLoad, kReset };

  // `store` is written (kSave) or read (kLoad); it is not used for kReset and may be null then.
  PropExchange(Mode mode, PropertyStore* store) : mode_(mode), store_(store) {}

  Mode mode() const { return mode_; }
  bool IsLoading() const { return mode_ != Mode::kSave; }
  PropertyStore* store() const { return store_; }

  // The version exchange: saving writes `current` under "Version"; loading records the stored
  // version (or `current` when none is stored) in *loaded; resetting records `current`.
  void ExchangeVersion(uint32_t* loaded, uint32_t current);

 private:
  Mode mode_;
  PropertyStore* store_;
};

// Per-property exchange. With a default: loading an absent name and resetting both store the
// default. Without one: loading an absent name and resetting leave the member unchanged.
// Loading a stored value of another kind converts it by ChangeType; when that fails the member
// takes its default (or stays unchanged). Each returns true when the member was exchanged with
// the store (saved, or loaded from a stored value), false when it took its default or was left
// unchanged.
bool PX_String(PropExchange& px, const char* name, std::string& value);
bool PX_String(PropExchange& px, const char* name, std::string& value, const std::string& def);
bool PX_Short(PropExchange& px, const char* name, int16_t& value, int16_t def);
bool PX_Long(PropExchange& px, const char* name, int32_t& value, int32_t def);
bool PX_Bool(PropExchange& px, const char* name, bool& value, bool def);
// An object reference (of type IDispatch). Saving writes Nothing, since a host object cannot
// be kept in a stored form; loading takes the stored object or none (an absent name takes
// `def`, as for the other kinds); resetting takes `def`.
bool PX_IUnknown(PropExchange& px, const char* name, ObjectRef& value, const ObjectRef& def);

}  // namespace qvmail

#endif  // QVMAIL_FRAMEWORK_PROP_EXCHANGE_H_
