/*
 * Carries automation values both ways between the portable Value and the VARIANT, and calls a
 * host's IDispatch with them. An outgoing call turns its arguments into VARIANTs with
 * ValueToVariant and reads its result back with VariantToValue. VariantToValue and CoerceVariant
 * first resolve by-reference input, then leave the mapping by type to DirectToValue. Objects are
 * wrapped in a DispatchObject on the way in and unwrapped on the way out.
 */
#include "shell/win/variant_value.h"

#include <memory>

namespace qvmail {
namespace win {

ObjectRef ObjectFromDispatch(IDispatch* dispatch) {
  if (dispatch == nullptr) return nullptr;
  return std::make_shared<DispatchObject>(dispatch);
}

IDispatch* DispatchFromObject(const ObjectRef& object) {
  // An empty reference, or an Object of another class, fails the cast and gives null.
  auto* wrapped = dynamic_cast<DispatchObject*>(object.get());
  if (wrapped == nullptr || wrapped->dispatch() == nullptr) return nullptr;
  wrapped->dispatch()->AddRef();
  return wrapped->dispatch();
}

HRESULT ValueToVariant(const Value& value, VARIANT* out) {
  // Reads the old `vt` to know what to free, so an uninitialised VARIANT must not come here. It
  // leaves VT_EMPTY, which is already the whole result for kEmpty.
  VariantClear(out);
  switch (value.type()) {
    case VarType::kEmpty:
      return S_OK;
    case VarType::kShort:
      out->vt = VT_I2;
      out->iVal = value.short_value();
      return S_OK;
    case VarType::kLong:
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(value.long_value());
      return S_OK;
    case VarType::kBool:
      out->vt = VT_BOOL;
      out->boolVal = value.bool_value() ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case VarType::kString:
      out->bstrVal =
          value.is_utf8() ? Utf8ToBstr(value.string_value()) : AnsiToBstr(value.string_value());
      out->vt = VT_BSTR;
      return S_OK;
    case VarType::kObject:
      out->vt = VT_DISPATCH;
      // A null object still succeeds, as VT_DISPATCH with a null pointer.
      out->pdispVal = DispatchFromObject(value.object_value());
      return S_OK;
  }
  return E_FAIL;
}

namespace {

// The value of a VARIANT that is not by reference.
HRESULT DirectToValue(const VARIANT& in, Value* out, bool utf8 = false) {
  // The automation API takes non-const pointers to what it only reads.
  VARIANT* v_ptr = const_cast<VARIANT*>(&in);
  const VARIANT& v = in;
  switch (v.vt) {
    case VT_EMPTY:
      *out = Value();
      return S_OK;
    case VT_I2:
      *out = Value::Short(v.iVal);
      return S_OK;
    case VT_I4:
      *out = Value::Long(static_cast<int32_t>(v.lVal));
      return S_OK;
    case VT_BOOL:
      *out = Value::Bool(v.boolVal != VARIANT_FALSE);
      return S_OK;
    case VT_BSTR:
      *out = utf8 ? Value::Utf8String(BstrToUtf8(v.bstrVal)) : Value::String(BstrToAnsi(v.bstrVal));
      return S_OK;
    case VT_DISPATCH:
      *out = Value::Object(ObjectFromDispatch(v.pdispVal));
      return S_OK;
    case VT_UNKNOWN: {
      ComPtr<IDispatch> dispatch;
      // An IUnknown without IDispatch leaves `dispatch` null and becomes a null object here;
      // CoerceVariant refuses it instead.
      if (v.punkVal != nullptr) v.punkVal->QueryInterface(IID_IDispatch, dispatch.PutVoid());
      *out = Value::Object(ObjectFromDispatch(dispatch.Get()));
      return S_OK;
    }
    default:
      break;
  }
  Variant converted;
  // The integer is tried first, so a VT_R8 of 2.6 becomes Long 3. One of 1e10 overflows 32 bits
  // and becomes a string, and VT_NULL fails both ways and becomes Empty.
  if (SUCCEEDED(VariantChangeType(converted.Get(), v_ptr, 0, VT_I4))) {
    *out = Value::Long(static_cast<int32_t>(converted.Get()->lVal));
  } else if (SUCCEEDED(VariantChangeType(converted.Put(), v_ptr, 0, VT_BSTR))) {
    *out = Value::String(BstrToAnsi(converted.Get()->bstrVal));
  } else {
    *out = Value();
  }
  return S_OK;
}

}  // namespace

HRESULT VariantToValue(const VARIANT& in, Value* out) {
  // DirectToValue compares the whole `vt`, so a type with VT_BYREF still set would match none of
  // its cases.
  if ((in.vt & VT_BYREF) == 0) return DirectToValue(in, out);
  Variant direct;
  const HRESULT hr = VariantCopyInd(direct.Get(), const_cast<VARIANT*>(&in));
  if (FAILED(hr)) return hr;
  return DirectToValue(*direct.Get(), out);
}

HRESULT CoerceVariant(const VARIANT& in, VarType to, Value* out, bool utf8) {
  Variant direct;
  HRESULT hr = VariantCopyInd(direct.Get(), const_cast<VARIANT*>(&in));
  if (FAILED(hr)) return hr;
  VARIANT& v = *direct.Get();
  // Objects skip VariantChangeType: a kind other than the ones below is refused, even an integer
  // 0.
  if (to == VarType::kObject) {
    if (v.vt == VT_EMPTY) {
      *out = Value::Object(nullptr);
      return S_OK;
    }
    if (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) {
      ComPtr<IDispatch> dispatch;
      if (v.vt == VT_DISPATCH) {
        dispatch = ComPtr<IDispatch>(v.pdispVal);
      } else if (v.punkVal != nullptr &&
                 FAILED(v.punkVal->QueryInterface(IID_IDispatch, dispatch.PutVoid()))) {
        return DISP_E_TYPEMISMATCH;
      }
      *out = Value::Object(ObjectFromDispatch(dispatch.Get()));
      return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
  }
  VARTYPE target = VT_EMPTY;
  switch (to) {
    case VarType::kShort:
      target = VT_I2;
      break;
    case VarType::kLong:
      target = VT_I4;
      break;
    case VarType::kBool:
      target = VT_BOOL;
      break;
    case VarType::kString:
      target = VT_BSTR;
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  Variant converted;
  // A value that does not fit fails here and leaves `*out` untouched: 70000 as kShort gives
  // DISP_E_OVERFLOW.
  hr = VariantChangeType(converted.Get(), &v, 0, target);
  if (FAILED(hr)) return hr;
  // `converted` now has one of the four target types, so DirectToValue maps it directly and never
  // reaches its fallback.
  return DirectToValue(*converted.Get(), out, utf8);
}

HResult DispatchObject::GetIdOfName(const std::string& name, int32_t* dispid) {
  if (dispid == nullptr) return E_POINTER;
  if (!dispatch_) return E_FAIL;
  try {
    std::wstring wide = AnsiToWide(name);
    LPOLESTR names[1] = {&wide[0]};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
    ComPtr<IDispatchEx> ex;
    if (hr == E_NOTIMPL && SUCCEEDED(dispatch_.As(&ex))) {
      // Some script engines' objects (VBScript class instances under Wine) name their members
      // only through IDispatchEx.
      Bstr bstr(wide.c_str());
      hr = ex->GetDispID(bstr.Get(), fdexNameCaseInsensitive, &id);
    }
    // On failure the caller's `*dispid` keeps its old value.
    if (SUCCEEDED(hr)) *dispid = static_cast<int32_t>(id);
    return hr;
  } catch (...) {
    return HResultFromCurrentException();
  }
}

HResult DispatchObject::Invoke(int32_t dispid, uint16_t flags, const std::vector<Value>& args,
                               Value* result) {
  if (!dispatch_) return E_FAIL;
  try {
    std::vector<Variant> values(args.size());
    // These are plain VARIANTs that nobody clears; clearing them as well as `values` would free
    // each string and release each object twice.
    std::vector<VARIANT> rgvarg(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const HRESULT hr = ValueToVariant(args[i], values[i].Get());
      if (FAILED(hr)) return hr;
      rgvarg[args.size() - 1 - i] = *values[i].Get();  // a shallow copy: `values` owns it
    }
    DISPID put_id = DISPID_PROPERTYPUT;
    DISPPARAMS params = {rgvarg.empty() ? nullptr : rgvarg.data(), nullptr,
                         static_cast<UINT>(rgvarg.size()), 0};
    // A put must name its new value DISPID_PROPERTYPUT, and named arguments come first in
    // `rgvarg`. The reversal puts the last of `args` there, so callers pass the value last:
    // {index, value} goes out as {value, index}.
    if ((flags & (kInvokePropertyPut | kInvokePropertyPutRef)) != 0) {
      params.rgdispidNamedArgs = &put_id;
      params.cNamedArgs = 1;
    }
    Variant out;
    EXCEPINFO excep = {};
    UINT arg_err = 0;
    HRESULT hr = dispatch_->Invoke(dispid, IID_NULL, LOCALE_SYSTEM_DEFAULT, flags, &params,
                                   result != nullptr ? out.Get() : nullptr, &excep, &arg_err);
    ComPtr<IDispatchEx> ex;
    if (hr == E_NOTIMPL && SUCCEEDED(dispatch_.As(&ex))) {
      hr = ex->InvokeEx(dispid, LOCALE_SYSTEM_DEFAULT, flags, &params,
                        result != nullptr ? out.Get() : nullptr, &excep, nullptr);
    }
    // The callee's exception strings are the caller's to free, so this comes before the return on
    // failure. `excep` starts zeroed, and SysFreeString ignores null.
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    if (FAILED(hr)) return hr;
    if (result != nullptr) hr = VariantToValue(*out.Get(), result);
    return hr;
  } catch (...) {
    return HResultFromCurrentException();
  }
}

}  // namespace win
}  // namespace qvmail
