/*
 * Drives a COM control by late binding and plays the parts of its host, so that tests can check
 * both sides of the conversation. On the client side a ProgID becomes an IDispatch pointer, and
 * every property or method call goes from a name to a DISPID and then to a single Invoke wrapper.
 * On the host side, objects built from lambdas, an event recorder and an in-memory property bag
 * receive the control's own calls. DISPPARAMS holds arguments last first, so both sides reverse
 * them and tests see call order. An event sink has to be connected with Advise before it records
 * anything.
 */
#include "tests/wine/com_host.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qvmail {
namespace wine_test {

// Converts in two passes, the first only measuring. The explicit length keeps embedded nulls and
// adds no terminator; zero is handled first because the API rejects a zero length.
std::string Narrow(const wchar_t* text, size_t n) {
  if (text == nullptr || n == 0) return std::string();
  const int len =
      WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(n), &out[0], len, nullptr, nullptr);
  return out;
}

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int len =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(len), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], len);
  return out;
}

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

Var Var::Str(const std::string& s) {
  Var r;
  const std::wstring w = Widen(s);
  r.v.vt = VT_BSTR;
  r.v.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return r;
}

// VariantCopyInd follows VT_BYREF, so an argument passed by reference reads as the value it points
// to. A failed conversion gives empty text, distinct from "<empty>" for VT_EMPTY.
std::string Var::Text() const {
  VARIANT direct;
  VariantInit(&direct);
  VariantCopyInd(&direct, const_cast<VARIANT*>(&v));
  std::string out;
  if (direct.vt == VT_EMPTY) {
    out = "<empty>";
  } else if (direct.vt == VT_DISPATCH || direct.vt == VT_UNKNOWN) {
    out = direct.pdispVal != nullptr ? "<object>" : "<nothing>";
  } else if (direct.vt == VT_BSTR) {
    out = Narrow(direct.bstrVal, SysStringLen(direct.bstrVal));
  } else {
    VARIANT s;
    VariantInit(&s);
    if (SUCCEEDED(VariantChangeType(&s, &direct, 0, VT_BSTR))) {
      out = Narrow(s.bstrVal, SysStringLen(s.bstrVal));
    }
    VariantClear(&s);
  }
  VariantClear(&direct);
  return out;
}

// `out_hr` receives the code of the first step that failed. The result then wraps null, and Id and
// InvokeId use the pointer unchecked, so test the code before calling.
Auto Auto::Create(const char* prog_id, HRESULT* out_hr) {
  CLSID clsid;
  const std::wstring w = Widen(prog_id);
  HRESULT hr = CLSIDFromProgID(w.c_str(), &clsid);
  Ref<IDispatch> d;
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, d.PutVoid());
  }
  if (out_hr != nullptr) *out_hr = hr;
  return Auto(SUCCEEDED(hr) ? d.Get() : nullptr);
}

HRESULT Auto::Id(const char* name, DISPID* id) const {
  std::wstring w = Widen(name);
  LPOLESTR names[1] = {&w[0]};
  return d_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

HRESULT Auto::InvokeId(DISPID id, WORD flags, const std::vector<Var>& args, Var* result,
                       bool put_named_arg) const {
  std::vector<VARIANT> rgvarg(args.size());
  // Arguments a, b, c land in slots 2, 1, 0. These are shallow copies: `args` still owns the
  // strings and objects, so the array must not be cleared.
  for (size_t i = 0; i < args.size(); ++i) rgvarg[args.size() - 1 - i] = args[i].v;
  DISPID put_id = DISPID_PROPERTYPUT;
  DISPPARAMS params = {rgvarg.empty() ? nullptr : rgvarg.data(), nullptr,
                       static_cast<UINT>(rgvarg.size()), 0};
  // A property put must name its new value DISPID_PROPERTYPUT. Named arguments come first in the
  // array, so the value has to be the last element of `args`, which the reversal puts in slot 0.
  if (put_named_arg) {
    params.rgdispidNamedArgs = &put_id;
    params.cNamedArgs = 1;
  }
  EXCEPINFO excep = {};
  UINT arg_err = 0;
  return d_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                    result != nullptr ? &result->v : nullptr, &excep, &arg_err);
}

HRESULT Auto::Invoke(const char* name, WORD flags, const std::vector<Var>& args,
                     Var* result) const {
  DISPID id = DISPID_UNKNOWN;
  const HRESULT hr = Id(name, &id);
  if (FAILED(hr)) return hr;
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  // The callee overwrites the result without freeing it, so an old value is released here. A
  // failed name lookup returns earlier and leaves it untouched.
  if (result != nullptr) VariantClear(&result->v);
  return InvokeId(id, flags, args, result, put);
}

Var Auto::Get(const char* name) const {
  Var r;
  const HRESULT hr = Invoke(name, DISPATCH_PROPERTYGET, {}, &r);
  EXPECT_EQ(hr, S_OK) << "get " << name << ": " << Hex(hr);
  return r;
}

// -99999 marks a value that cannot become a long. A VARIANT_BOOL of true converts to -1, not 1.
long Auto::GetLong(const char* name) const {
  Var r = Get(name);
  VARIANT n;
  VariantInit(&n);
  if (FAILED(VariantChangeType(&n, &r.v, 0, VT_I4))) return -99999;
  return n.lVal;
}

// Accepts only a 16-bit result or none, which counts as 0; any other type, even VT_I4, fails the
// test.
long Auto::Call(const char* name) const {
  Var r;
  const HRESULT hr = Invoke(name, DISPATCH_METHOD, {}, &r);
  EXPECT_EQ(hr, S_OK) << "call " << name << ": " << Hex(hr);
  if (r.v.vt == VT_I2) return r.v.iVal;
  if (r.v.vt == VT_EMPTY) return 0;
  ADD_FAILURE() << name << " returned a VARIANT of type " << r.v.vt;
  return -99999;
}

STDMETHODIMP HostObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  const std::string name = Narrow(names[0], wcslen(names[0]));
  for (size_t i = 0; i < methods_.size(); ++i) {
    if (lstrcmpiA(methods_[i].first.c_str(), name.c_str()) == 0) {
      // Ids are the index plus one, because 0 is DISPID_VALUE, the default member. Invoke
      // subtracts the one again.
      ids[0] = static_cast<DISPID>(i + 1);
      return S_OK;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

STDMETHODIMP HostObject::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                EXCEPINFO*, UINT*) {
  if (id < 1 || static_cast<size_t>(id) > methods_.size()) return DISP_E_MEMBERNOTFOUND;
  std::vector<Var> args(params->cArgs);
  for (UINT i = 0; i < params->cArgs; ++i) {
    VariantCopy(&args[i].v, &params->rgvarg[params->cArgs - 1 - i]);
  }
  Var r;
  const HRESULT hr = methods_[static_cast<size_t>(id - 1)].second(args, &r);
  if (result != nullptr) {
    // The caller's result may be uninitialised, and VariantCopy clears its target first, so
    // without this it could free garbage.
    VariantInit(result);
    VariantCopy(result, &r.v);
  }
  return hr;
}

ListBox::ListBox() {
  object = new HostObject();
  ref = Ref<IDispatch>(object);
  object->Release();  // `ref` holds the only reference now
  // The handlers capture `this`, so the ListBox must stay in place for as long as a control can
  // call the object.
  object->Add("Clear", [this](const std::vector<Var>&, Var*) {
    ++clears;
    items.clear();
    return S_OK;
  });
  object->Add("AddItem", [this](const std::vector<Var>& args, Var*) {
    if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
    items.push_back(args[0].Text());
    return S_OK;
  });
}

STDMETHODIMP EventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                               EXCEPINFO*, UINT*) {
  Event e{id, {}, {}};
  for (UINT i = 0; i < params->cArgs; ++i) {
    Var v;
    VariantCopy(&v.v, &params->rgvarg[params->cArgs - 1 - i]);
    e.args.push_back(v.Text());
    // Keeps the type as sent, with its by-reference flag: a string passed by reference is recorded
    // as 0x4008, while its text is the plain string.
    e.types.push_back(params->rgvarg[params->cArgs - 1 - i].vt);
  }
  events.push_back(e);
  // Runs after the event is stored, so a Count inside the callback already includes it.
  if (on_event) on_event(events.back());
  return S_OK;
}

int EventSink::Count(DISPID id) const {
  int n = 0;
  for (const Event& e : events) n += e.dispid == id ? 1 : 0;
  return n;
}

// VariantCopy clears `value` before filling it, so the caller must pass an initialised VARIANT. An
// unknown name leaves it alone.
STDMETHODIMP MemoryBag::Read(LPCOLESTR name, VARIANT* value, IErrorLog*) {
  auto it = values.find(name);
  if (it == values.end()) return E_INVALIDARG;
  return VariantCopy(value, &it->second.v);
}

STDMETHODIMP MemoryBag::Write(LPCOLESTR name, VARIANT* value) {
  return VariantCopy(&values[name].v, value);
}

// Stays IID_NULL when the control does not offer IProvideClassInfo2.
IID DefaultSourceIid(const Auto& control) {
  IID iid = IID_NULL;
  Ref<IProvideClassInfo2> info = control.As<IProvideClassInfo2>();
  if (info) info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &iid);
  return iid;
}

// Returns 0 if any step fails; otherwise the cookie that Unadvise needs, together with the same
// `iid`.
DWORD Advise(const Auto& control, IUnknown* sink, const IID& iid) {
  Ref<IConnectionPointContainer> container = control.As<IConnectionPointContainer>();
  Ref<IConnectionPoint> point;
  DWORD cookie = 0;
  if (!container || FAILED(container->FindConnectionPoint(iid, point.Put())) ||
      FAILED(point->Advise(sink, &cookie))) {
    return 0;
  }
  return cookie;
}

bool Unadvise(const Auto& control, const IID& iid, DWORD cookie) {
  Ref<IConnectionPointContainer> container = control.As<IConnectionPointContainer>();
  Ref<IConnectionPoint> point;
  return container && SUCCEEDED(container->FindConnectionPoint(iid, point.Put())) &&
         SUCCEEDED(point->Unadvise(cookie));
}

// An unset variable and text without a leading number both give 0; "110x" gives 110.
int EnvPort(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

}  // namespace wine_test
}  // namespace qvmail
