// Adapters that turn a control's get, set and method member functions into the function
// pointers of a DispatchEntry, with the automation type that each C++ type travels as.
// Used only by the table sources.
#ifndef QVMAIL_SHELL_DISPATCH_BIND_H_
#define QVMAIL_SHELL_DISPATCH_BIND_H_

#include <cstdint>
#include <string>
#include <type_traits>

#include "framework/value.h"
#include "shell/dispatch.h"

namespace qvmail {
namespace bind {

template <class M>
struct MemberTraits;
template <class C, class R>
struct MemberTraits<R (C::*)() const> {
  using Class = C;
  using Result = R;
};
template <class C, class R>
struct MemberTraits<R (C::*)()> {
  using Class = C;
  using Result = R;
};
template <class C, class A>
struct MemberTraits<void (C::*)(A)> {
  using Class = C;
  using Arg = std::decay_t<A>;
};
// A setter that may refuse its value.
template <class C, class A>
struct MemberTraits<HResult (C::*)(A)> {
  using Class = C;
  using Arg = std::decay_t<A>;
};

template <auto M>
using ClassOf = typename MemberTraits<decltype(M)>::Class;

inline Value ToValue(const std::string& v) { return Value::String(v); }
inline Value ToValue(int16_t v) { return Value::Short(v); }
inline Value ToValue(int32_t v) { return Value::Long(v); }
inline Value ToValue(bool v) { return Value::Bool(v); }
inline Value ToValue(const ObjectRef& v) { return Value::Object(v); }

// The automation type of a C++ property type; a put value arrives already coerced to it.
// `inline`: an explicit specialisation of a variable template is a variable of its own, so
// without it every translation unit that includes this header would define it again.
template <class T>
inline constexpr VarType kTypeOf = VarType::kEmpty;
template <>
inline constexpr VarType kTypeOf<std::string> = VarType::kString;
template <>
inline constexpr VarType kTypeOf<int16_t> = VarType::kShort;
template <>
inline constexpr VarType kTypeOf<int32_t> = VarType::kLong;
template <>
inline constexpr VarType kTypeOf<bool> = VarType::kBool;
template <>
inline constexpr VarType kTypeOf<ObjectRef> = VarType::kObject;

template <class T>
T FromValue(const Value& v);
template <>
inline std::string FromValue<std::string>(const Value& v) {
  return v.string_value();
}
template <>
inline int16_t FromValue<int16_t>(const Value& v) {
  return v.short_value();
}
template <>
inline int32_t FromValue<int32_t>(const Value& v) {
  return v.long_value();
}
template <>
inline bool FromValue<bool>(const Value& v) {
  return v.bool_value();
}
template <>
inline ObjectRef FromValue<ObjectRef>(const Value& v) {
  return v.object_value();
}

// Property get: the value the getter returns. C may be a class derived from the getter's.
template <auto Get, class C = ClassOf<Get>>
Value Read(C& control) {
  return ToValue((control.*Get)());
}

// A text argument is passed to its setter as the value holds it, not copied first.
template <class T>
struct SetterArgument {
  static T From(const Value& v) { return FromValue<T>(v); }
};
template <>
struct SetterArgument<std::string> {
  static const std::string& From(const Value& v) { return v.string_value(); }
};

// Property put: the setter called with the coerced value; its refusal, if it can refuse.
template <auto Set, class C = ClassOf<Set>>
HResult Write(C& control, const Value& value) {
  using Arg = typename MemberTraits<decltype(Set)>::Arg;
  if constexpr (std::is_same_v<decltype((control.*Set)(FromValue<Arg>(value))), HResult>) {
    return (control.*Set)(SetterArgument<Arg>::From(value));
  } else {
    (control.*Set)(SetterArgument<Arg>::From(value));
    return kSOk;
  }
}

// Method call: its result, or Empty for a method without one.
template <auto Method, class C = ClassOf<Method>>
Value Call(C& control) {
  if constexpr (std::is_void_v<typename MemberTraits<decltype(Method)>::Result>) {
    (control.*Method)();
    return Value();
  } else {
    return ToValue((control.*Method)());
  }
}

// The automation type that Read<Get> produces and Call<Method> returns.
template <auto M>
constexpr VarType kResultType = kTypeOf<std::decay_t<typename MemberTraits<decltype(M)>::Result>>;

// Table entries whose type follows from the member functions' signatures.
template <auto Get, auto Set>
constexpr DispatchEntry<ClassOf<Get>> Property(const char* name, int32_t dispid, bool hidden,
                                               int32_t help_context, const char* help_string,
                                               MemberKind kind = MemberKind::kProperty) {
  static_assert(std::is_same_v<ClassOf<Get>, ClassOf<Set>>);
  static_assert(kResultType<Get> == kTypeOf<typename MemberTraits<decltype(Set)>::Arg>,
                "getter and setter disagree on the property type");
  return {name,         dispid,      kind,       kResultType<Get>, hidden,
          help_context, help_string, &Read<Get>, &Write<Set>};
}

// A string property whose text is UTF-8 (see DispatchEntry::utf8).
template <auto Get>
Value ReadUtf8(ClassOf<Get>& control) {
  return Value::Utf8String((control.*Get)());
}
template <auto Get, auto Set>
constexpr DispatchEntry<ClassOf<Get>> Utf8Property(const char* name, int32_t dispid, bool hidden,
                                                   int32_t help_context, const char* help_string) {
  DispatchEntry<ClassOf<Get>> entry =
      Property<Get, Set>(name, dispid, hidden, help_context, help_string);
  entry.get = &ReadUtf8<Get>;
  entry.utf8 = true;
  return entry;
}

template <auto M>
constexpr DispatchEntry<ClassOf<M>> Method(const char* name, int32_t dispid, int32_t help_context,
                                           const char* help_string) {
  return {name,     dispid, MemberKind::kMethod, kResultType<M>, false, help_context, help_string,
          &Call<M>, nullptr};
}

// A property whose get and set functions belong to a base class B of the control class C
// (the members both controls share).
template <class C, auto Get, auto Set>
constexpr DispatchEntry<C> BaseProperty(const char* name, int32_t dispid, const char* help_string) {
  static_assert(std::is_base_of_v<ClassOf<Get>, C> && std::is_same_v<ClassOf<Get>, ClassOf<Set>>);
  static_assert(kResultType<Get> == kTypeOf<typename MemberTraits<decltype(Set)>::Arg>,
                "getter and setter disagree on the property type");
  return {name,  dispid,      MemberKind::kProperty, kResultType<Get>,
          false, 0,           help_string,           &Read<Get, C>,
          &Write<Set, C>};
}

}  // namespace bind
}  // namespace qvmail

#endif  // QVMAIL_SHELL_DISPATCH_BIND_H_
