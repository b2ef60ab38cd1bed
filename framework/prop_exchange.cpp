/*
 * Moves a control's properties between their member variables and a store in one of three
 * directions: save, load or reset. Each PX_ function hands its member, default and target type to
 * the Exchange template, which takes the direction from the PropExchange and calls the store's
 * Read or Write. PropertyBag finds values by name, so order does not matter to it. PropertyStream
 * ignores names and shares one read position across calls, so a load must make the same exchanges
 * in the same order as the save.
 */
#include "framework/prop_exchange.h"

#include <cstdint>
#include <string>
#include <utility>

namespace qvmail {

// On a miss *value is left untouched, so the result must be checked before the value is used.
bool PropertyBag::Read(const std::string& name, Value* value) {
  const auto found = index_.find(name);
  if (found == index_.end()) return false;
  *value = entries_[found->second].second;
  return true;
}

// Keeps index_ and entries_ in step: a name appears once in each, and a rewrite changes just the
// value, so the places held in index_ stay valid.
void PropertyBag::Write(const std::string& name, const Value& value) {
  const auto found = index_.find(name);
  if (found != index_.end()) {
    entries_[found->second].second = value;
    return;
  }
  entries_.emplace_back(name, value);
  // The entry must be appended first, since its place is derived from the new size: the first name
  // gives size 1 and place 0.
  index_.emplace(name, entries_.size() - 1);
}

namespace {

// Type bytes of the stream form. Stored streams depend on these values: never renumber.
enum StreamTag : uint8_t {
  kTagEmpty = 0,
  kTagShort = 1,
  kTagLong = 2,
  kTagBool = 3,
  kTagString = 4,
  kTagObject = 5,
};

// Emits the low byte first, whatever the machine's own byte order: 0x1234 with width 2 becomes the
// bytes 34 12.
void AppendLittleEndian(std::string* bytes, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) bytes->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Does no bounds check: the caller must have made sure that `width` bytes exist at `pos`. The cast
// through uint8_t keeps a byte such as 0xFE from being sign-extended where char is signed, which
// would set the higher bits of v.
uint32_t ReadLittleEndian(const std::string& bytes, size_t pos, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) {
    v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos + i])) << (8 * i);
  }
  return v;
}

}  // namespace

void PropertyStream::Write(const std::string& /*name*/, const Value& value) {
  switch (value.type()) {
    case VarType::kEmpty:
      bytes_.push_back(static_cast<char>(kTagEmpty));
      break;
    case VarType::kShort:
      bytes_.push_back(static_cast<char>(kTagShort));
      // Going through uint16_t keeps the bit pattern of a negative number: -2 becomes 0xFFFE,
      // stored as FE FF, and the cast to int16_t in Read turns it back into -2.
      AppendLittleEndian(&bytes_, static_cast<uint16_t>(value.short_value()), 2);
      break;
    case VarType::kLong:
      bytes_.push_back(static_cast<char>(kTagLong));
      AppendLittleEndian(&bytes_, static_cast<uint32_t>(value.long_value()), 4);
      break;
    case VarType::kBool:
      bytes_.push_back(static_cast<char>(kTagBool));
      bytes_.push_back(value.bool_value() ? 1 : 0);
      break;
    case VarType::kString:
      bytes_.push_back(static_cast<char>(kTagString));
      AppendLittleEndian(&bytes_, static_cast<uint32_t>(value.string_value().size()), 4);
      bytes_ += value.string_value();
      break;
    case VarType::kObject:
      bytes_.push_back(static_cast<char>(kTagObject));
      break;
  }
}

bool PropertyStream::Read(const std::string& /*name*/, Value* value) {
  // A value that cannot be decoded is left where it is, so every later Read reports the
  // damage again instead of decoding garbage from the middle of a value.
  damaged_ = false;
  const size_t size = bytes_.size();
  // The end of the stream is an absent value, not damage, so damaged_ stays false. Past this check
  // a type byte exists, so the subtraction below cannot wrap.
  if (read_pos_ >= size) return false;
  const size_t remaining = size - read_pos_ - 1;  // after the type byte
  const size_t body = read_pos_ + 1;
  switch (static_cast<uint8_t>(bytes_[read_pos_])) {
    case kTagEmpty:
      *value = Value();
      read_pos_ = body;
      return true;
    case kTagShort:
      // A break here, as in the cases below, leads to the damage exit with read_pos_ and *value
      // unchanged.
      if (remaining < 2) break;
      *value = Value::Short(static_cast<int16_t>(ReadLittleEndian(bytes_, body, 2)));
      read_pos_ = body + 2;
      return true;
    case kTagLong:
      if (remaining < 4) break;
      *value = Value::Long(static_cast<int32_t>(ReadLittleEndian(bytes_, body, 4)));
      read_pos_ = body + 4;
      return true;
    case kTagBool: {
      if (remaining < 1) break;
      const uint8_t flag = static_cast<uint8_t>(bytes_[body]);
      // Write emits just 0 or 1, so another byte means damage rather than true.
      if (flag > 1) break;
      *value = Value::Bool(flag != 0);
      read_pos_ = body + 1;
      return true;
    }
    case kTagString: {
      if (remaining < 4) break;
      const size_t length = ReadLittleEndian(bytes_, body, 4);
      // Comparing against what is left avoids adding an untested length to a position. For 04 03
      // 00 00 00 61 62 63, remaining is 7 and length is 3, which fits in 7 - 4; read_pos_ then
      // moves from 0 to 8.
      if (length > remaining - 4) break;
      *value = Value::String(bytes_.substr(body + 4, length));
      read_pos_ = body + 4 + length;
      return true;
    }
    case kTagObject:
      *value = Value::Object(nullptr);
      read_pos_ = body;
      return true;
    default:
      break;
  }
  damaged_ = true;
  return false;
}

// In a stream the version takes up a place like any other value, so it must be exchanged at the
// same point when saving and loading.
void PropExchange::ExchangeVersion(uint32_t* loaded, uint32_t current) {
  static const char kName[] = "Version";
  switch (mode_) {
    case Mode::kSave:
      if (store_ != nullptr) store_->Write(kName, Value::Long(static_cast<int32_t>(current)));
      return;
    case Mode::kLoad: {
      // Starting from `current` gives a null store, an absent value and a failed conversion the
      // same fallback.
      uint32_t version = current;
      Value stored;
      Value as_long;
      if (store_ != nullptr && store_->Read(kName, &stored) &&
          !Failed(ChangeType(stored, VarType::kLong, &as_long))) {
        version = static_cast<uint32_t>(as_long.long_value());
      }
      if (loaded != nullptr) *loaded = version;
      return;
    }
    case Mode::kReset:
      if (loaded != nullptr) *loaded = current;
      return;
  }
}

namespace {

// The one exchange rule behind every PX_ function. `to_value` makes the stored form of the
// member; `from_value` takes a value already converted to `type`; `def` is null when the
// property has no default.
template <class T, class ToValue, class FromValue>
bool Exchange(PropExchange& px, const char* name, T& member, const T* def, VarType type,
              ToValue to_value, FromValue from_value) {
  PropertyStore* store = px.store();
  switch (px.mode()) {
    case PropExchange::Mode::kSave:
      if (store == nullptr) return false;
      store->Write(name, to_value(member));
      return true;
    case PropExchange::Mode::kLoad: {
      Value stored;
      Value converted;
      // A stream has already stepped past a value that then fails to convert, so the next property
      // still starts at the right byte.
      if (store != nullptr && store->Read(name, &stored) &&
          !Failed(ChangeType(stored, type, &converted))) {
        member = from_value(converted);
        return true;
      }
      if (def != nullptr) member = *def;
      return false;
    }
    // Reset leaves the store alone and returns false even when the default was assigned.
    case PropExchange::Mode::kReset:
      if (def != nullptr) member = *def;
      return false;
  }
  return false;
}

bool ExchangeString(PropExchange& px, const char* name, std::string& value,
                    const std::string* def) {
  return Exchange(
      px, name, value, def, VarType::kString, [](const std::string& v) { return Value::String(v); },
      [](const Value& v) { return v.string_value(); });
}

}  // namespace

bool PX_String(PropExchange& px, const char* name, std::string& value) {
  return ExchangeString(px, name, value, nullptr);
}

bool PX_String(PropExchange& px, const char* name, std::string& value, const std::string& def) {
  return ExchangeString(px, name, value, &def);
}

// An integer from a text bag arrives as a Long; asking for kShort makes Exchange convert it before
// short_value() is read.
bool PX_Short(PropExchange& px, const char* name, int16_t& value, int16_t def) {
  return Exchange(
      px, name, value, &def, VarType::kShort, [](int16_t v) { return Value::Short(v); },
      [](const Value& v) { return v.short_value(); });
}

bool PX_Long(PropExchange& px, const char* name, int32_t& value, int32_t def) {
  return Exchange(
      px, name, value, &def, VarType::kLong, [](int32_t v) { return Value::Long(v); },
      [](const Value& v) { return v.long_value(); });
}

bool PX_Bool(PropExchange& px, const char* name, bool& value, bool def) {
  return Exchange(
      px, name, value, &def, VarType::kBool, [](bool v) { return Value::Bool(v); },
      [](const Value& v) { return v.bool_value(); });
}

// Writing Nothing rather than skipping the property keeps its place in a stream, so the properties
// after it still line up on loading.
bool PX_IUnknown(PropExchange& px, const char* name, ObjectRef& value, const ObjectRef& def) {
  // A host object has no stored form: saving always writes Nothing.
  return Exchange(
      px, name, value, &def, VarType::kObject,
      [](const ObjectRef&) { return Value::Object(nullptr); },
      [](const Value& v) { return v.object_value(); });
}

}  // namespace qvmail
