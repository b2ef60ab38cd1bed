// Conversions between the portable automation Value and the COM VARIANT, and a host's
// IDispatch seen through the portable Object interface.
#ifndef QVMAIL_SHELL_WIN_VARIANT_VALUE_H_
#define QVMAIL_SHELL_WIN_VARIANT_VALUE_H_

#include <dispex.h>
#include <ole2.h>
#include <oleauto.h>
#include <windows.h>

#include <string>
#include <vector>

#include "framework/object.h"
#include "framework/value.h"
#include "shell/win/com_util.h"

namespace qvmail {
namespace win {

// A host's automation object. Holds one reference to the IDispatch for its own lifetime.
// Names are looked up with LOCALE_SYSTEM_DEFAULT (through IDispatchEx when the object answers
// IDispatch's look-up with E_NOTIMPL); arguments go out in natural order (reversed
// into rgvarg as automation wants), strings as new BSTRs freed after the call.
class DispatchObject final : public Object {
 public:
  explicit DispatchObject(IDispatch* dispatch) : dispatch_(dispatch) {}

  IDispatch* dispatch() const { return dispatch_.Get(); }

  HResult GetIdOfName(const std::string& name, int32_t* dispid) override;
  HResult Invoke(int32_t dispid, uint16_t flags, const std::vector<Value>& args,
                 Value* result) override;

 private:
  ComPtr<IDispatch> dispatch_;
};

// The object reference a VARIANT's IDispatch stands for (null for a null pointer).
ObjectRef ObjectFromDispatch(IDispatch* dispatch);
// The IDispatch behind a reference (with a reference added for the caller), or null.
IDispatch* DispatchFromObject(const ObjectRef& object);

// Writes `value` into `*out` (which must be empty or initialised): Short VT_I2, Long VT_I4,
// Bool VT_BOOL, String a new BSTR, Object VT_DISPATCH with a reference added.
HRESULT ValueToVariant(const Value& value, VARIANT* out);

// Reads a VARIANT (by-reference ones dereferenced) as the Value of its own kind: VT_I2, VT_I4,
// VT_BOOL, VT_BSTR and VT_DISPATCH/VT_UNKNOWN map directly, VT_EMPTY is Empty; any other kind
// is converted to a 32-bit integer or failing that a string, and is Empty if neither works.
HRESULT VariantToValue(const VARIANT& in, Value* out);

// Coerces a VARIANT to the Value of type `to` by the automation conversion rules
// (VariantChangeType), as a property put does: DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW when it
// cannot. An object type takes an IDispatch, an IUnknown that has one, or Empty as Nothing.
// `utf8`: a string is taken in UTF-8 (DispatchEntry::utf8) rather than the 8-bit code page.
HRESULT CoerceVariant(const VARIANT& in, VarType to, Value* out, bool utf8 = false);

}  // namespace win
}  // namespace qvmail

#endif  // QVMAIL_SHELL_WIN_VARIANT_VALUE_H_
