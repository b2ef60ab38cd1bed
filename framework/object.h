// An automation object reached by late binding: members are found by name and then invoked
// by number. Host objects (a list box handed to a control) and the controls themselves are
// seen through this interface; the Windows module wraps a COM IDispatch in it unchanged.
#ifndef QVMAIL_FRAMEWORK_OBJECT_H_
#define QVMAIL_FRAMEWORK_OBJECT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "framework/value.h"

namespace qvmail {

// How a member is invoked, as the automation DISPATCH_* flags (they may be combined: script
// hosts ask for kMethod | kPropertyGet when they cannot tell the two apart).
enum InvokeFlags : uint16_t {
  kInvokeMethod = 0x1,
  kInvokePropertyGet = 0x2,
  kInvokePropertyPut = 0x4,
  kInvokePropertyPutRef = 0x8,
};

class Object {
 public:
  virtual ~Object() = default;

  // Finds the member named `name` (case-insensitively, as automation does). Returns
  // kDispEUnknownName when there is none.
  virtual HResult GetIdOfName(const std::string& name, int32_t* dispid) = 0;

  // Invokes member `dispid`. `args` are the positional arguments in natural order (first
  // argument first; a put carries the new value as its only argument). `result` may be null
  // when the caller wants no result. Failures are reported by status, never thrown.
  virtual HResult Invoke(int32_t dispid, uint16_t flags, const std::vector<Value>& args,
                         Value* result) = 0;
};

// Calls method `name` of `object` with `args`, as a control calls a host object (a list box):
// 1 when the call was made and succeeded, 0 for a null object, a missing member, a failed
// call or one that threw.
inline int32_t CallObjectMethod(const ObjectRef& object, const char* name,
                                const std::vector<Value>& args) {
  if (object == nullptr) return 0;
  try {
    int32_t dispid = 0;
    if (Failed(object->GetIdOfName(name, &dispid))) return 0;
    return Failed(object->Invoke(dispid, kInvokeMethod, args, nullptr)) ? 0 : 1;
  } catch (...) {
    return 0;  // a host object that throws has simply not performed the call
  }
}

}  // namespace qvmail

#endif  // QVMAIL_FRAMEWORK_OBJECT_H_
