// QVEVBRIDGE.DLL, test only: delivers a control's events to a script, since Wine's script
// host connects no events (WScript.ConnectObject is a stub there).
//
//   Set bridge = CreateObject("QVMAIL.Test.EventBridge")
//   bridge.Connect control, handler, "ev_"   ' handler.ev_PacketReceived(packet) etc.
//   bridge.Disconnect                        ' every connection of this bridge
//
// Connect finds the control's default source interface through IProvideClassInfo, advises a
// sink on it, and the sink calls the handler's member named prefix + event name (looked up
// case-insensitively, through IDispatchEx where the handler has it, as script objects do),
// with the event's arguments. Events without a handler member are dropped.
#include <ocidl.h>
#include <olectl.h>
#include <windows.h>
// IID_IDispatchEx is not in libuuid: <initguid.h> first makes <dispex.h> define it here.
// clang-format off
#include <initguid.h>
#include <dispex.h>
// clang-format on

#include <string>
#include <utility>
#include <vector>

namespace {

// Serves as an in-process COM server that carries a control's events to named members of a script
// object. The class factory makes bridges; a Connect call reads the control's event type
// information, advises a new sink with it and keeps the connection point and cookie. From then on
// the control calls the sink directly, and the sink turns each DISPID into a name and calls the
// handler. Bridges, sinks and factories count themselves in g_objects, which decides whether the
// DLL may unload.
long g_objects = 0;
HINSTANCE g_instance = nullptr;
// {6C1E1C52-0D4B-4B0C-9A0E-6F3B1E2D5A71}
const CLSID kClsid = {0x6c1e1c52, 0x0d4b, 0x4b0c, {0x9a, 0x0e, 0x6f, 0x3b, 0x1e, 0x2d, 0x5a, 0x71}};
const wchar_t kProgId[] = L"QVMAIL.Test.EventBridge";

// Takes the pointer by reference and nulls it, so a second call on the same variable does nothing.
// Connect relies on the null check, since a failed lookup leaves its pointers null.
template <class T>
void SafeRelease(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Reference counting for the COM classes below. The count starts at 1, so whoever calls new owns
// that reference and must release it. The destructor is virtual because ReleaseImpl deletes
// through this base; the count is copied to a local first, as the member is gone after the delete.
class Counted {
 public:
  Counted() { ++g_objects; }
  virtual ~Counted() { --g_objects; }
  ULONG AddRefImpl() { return ++refs_; }
  ULONG ReleaseImpl() {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  ULONG refs_ = 1;
};

// Calls handler.<name>(args...) on a script object.
void CallHandler(IDispatch* handler, const std::wstring& name, DISPPARAMS* params) {
  // Passes the event's arguments on without any named ones. Both sides use the reversed order of
  // rgvarg, so the array needs no reordering.
  DISPPARAMS positional = {params->rgvarg, nullptr, params->cArgs, 0};
  IDispatchEx* ex = nullptr;
  // A handler with IDispatchEx is asked through that interface alone: when the name is not found,
  // the call ends here without trying GetIDsOfNames.
  if (SUCCEEDED(handler->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex)))) {
    BSTR b = SysAllocString(name.c_str());
    DISPID id = DISPID_UNKNOWN;
    if (SUCCEEDED(ex->GetDispID(b, fdexNameCaseInsensitive, &id))) {
      VARIANT result;
      VariantInit(&result);
      EXCEPINFO excep = {};
      ex->InvokeEx(id, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &positional, &result, &excep, nullptr);
      VariantClear(&result);
      // The caller owns the strings a failing handler leaves in EXCEPINFO. SysFreeString ignores
      // null, so the success path needs no test.
      SysFreeString(excep.bstrSource);
      SysFreeString(excep.bstrDescription);
      SysFreeString(excep.bstrHelpFile);
    }
    SysFreeString(b);
    ex->Release();
    return;
  }
  // GetIDsOfNames takes a non-const string, hence the writable copy.
  std::wstring copy = name;
  LPOLESTR names[1] = {&copy[0]};
  DISPID id = DISPID_UNKNOWN;
  if (SUCCEEDED(handler->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) {
    VARIANT result;
    VariantInit(&result);
    handler->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &positional, &result,
                    nullptr, nullptr);
    VariantClear(&result);
  }
}

// One control-to-handler connection. It holds its own references to the type information and the
// handler but none to the bridge or the control, so it forms no reference cycle with them by
// itself.
class Sink final : public IDispatch, Counted {
 public:
  Sink(ITypeInfo* events, IDispatch* handler, std::wstring prefix)
      : events_(events), handler_(handler), prefix_(std::move(prefix)) {
    events_->AddRef();
    handler_->AddRef();
  }
  ~Sink() {
    SafeRelease(events_);
    SafeRelease(handler_);
  }
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    // A control may ask the sink for the event interface's own IID when it is advised. A
    // dispinterface is called through the IDispatch vtable, so the same pointer answers for it.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == iid_) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
  STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    BSTR name = nullptr;
    UINT got = 0;
    // Room for one name makes GetNames return the member's name without its parameters. A DISPID
    // the type information does not know is dropped with S_OK, so the control sees no error from
    // it.
    if (FAILED(events_->GetNames(id, &name, 1, &got)) || got == 0) return S_OK;
    const std::wstring member = prefix_ + std::wstring(name, SysStringLen(name));
    SysFreeString(name);
    CallHandler(handler_, member, params);
    return S_OK;
  }

  IID iid_ = IID_NULL;

 private:
  ITypeInfo* events_;
  IDispatch* handler_;
  std::wstring prefix_;
};

// A cookie means something only to the point that issued it, so the two are kept together. The
// entry owns a reference to the point.
struct Connection {
  IConnectionPoint* point;
  DWORD cookie;
};

// The default source interface of `source`: its type info and IID.
HRESULT FindEvents(IDispatch* source, ITypeInfo** events, IID* iid) {
  IProvideClassInfo* info = nullptr;
  HRESULT hr = source->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&info));
  if (FAILED(hr)) return hr;
  ITypeInfo* coclass = nullptr;
  hr = info->GetClassInfo(&coclass);
  info->Release();
  if (FAILED(hr)) return hr;
  TYPEATTR* attr = nullptr;
  hr = coclass->GetTypeAttr(&attr);
  // The count is copied out because attr is invalid after ReleaseTypeAttr. If the attributes can't
  // be read the count is 0, the loop is skipped and the result is E_NOINTERFACE.
  const UINT count = SUCCEEDED(hr) ? attr->cImplTypes : 0;
  if (SUCCEEDED(hr)) coclass->ReleaseTypeAttr(attr);
  hr = E_NOINTERFACE;
  for (UINT i = 0; i < count && FAILED(hr); ++i) {
    INT flags = 0;
    HREFTYPE href = 0;
    // Both flags must be set. With FDEFAULT as 1 and FSOURCE as 2, the control's default incoming
    // interface has 1 and a secondary event interface 2, so both are passed over; only 3 matches.
    if (FAILED(coclass->GetImplTypeFlags(i, &flags)) ||
        (flags & (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) !=
            (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE) ||
        FAILED(coclass->GetRefTypeOfImplType(i, &href)) ||
        FAILED(coclass->GetRefTypeInfo(href, events))) {
      continue;
    }
    TYPEATTR* ea = nullptr;
    hr = (*events)->GetTypeAttr(&ea);
    if (SUCCEEDED(hr)) {
      *iid = ea->guid;
      (*events)->ReleaseTypeAttr(ea);
    }
  }
  coclass->Release();
  return hr;
}

// Returns a borrowed pointer without AddRef, valid only as long as the argument. Script variables
// can arrive as a reference to another VARIANT, which is followed recursively; null means no
// object was given.
IDispatch* DispatchOf(const VARIANT& v) {
  if (v.vt == VT_DISPATCH) return v.pdispVal;
  if (v.vt == (VT_DISPATCH | VT_BYREF)) return *v.ppdispVal;
  if (v.vt == (VT_VARIANT | VT_BYREF)) return DispatchOf(*v.pvarVal);
  return nullptr;
}

// Converts the prefix argument to text. A by-reference VARIANT that fails to convert is tried
// again through its target; any other failure gives empty text, so the handler's members would
// then carry the bare event names.
std::wstring TextOf(const VARIANT& v) {
  VARIANT s;
  VariantInit(&s);
  std::wstring out;
  if (SUCCEEDED(VariantChangeType(&s, const_cast<VARIANT*>(&v), 0, VT_BSTR))) {
    out.assign(s.bstrVal, SysStringLen(s.bstrVal));
  } else if (v.vt == (VT_VARIANT | VT_BYREF)) {
    out = TextOf(*v.pvarVal);
  }
  VariantClear(&s);
  return out;
}

class Bridge final : public IDispatch, Counted {
 public:
  ~Bridge() { DisconnectAll(); }
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
  STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    if (lstrcmpiW(names[0], L"Connect") == 0) return *ids = 1, S_OK;
    if (lstrcmpiW(names[0], L"Disconnect") == 0) return *ids = 2, S_OK;
    *ids = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, UINT*) override {
    if (id == 2) {
      DisconnectAll();
      return S_OK;
    }
    if (id != 1) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 3) return DISP_E_BADPARAMCOUNT;
    // Arguments arrive last first: for Connect control, handler, prefix the control is in slot 2,
    // the handler in 1 and the prefix in 0.
    IDispatch* source = DispatchOf(params->rgvarg[2]);
    IDispatch* handler = DispatchOf(params->rgvarg[1]);
    if (source == nullptr || handler == nullptr) return DISP_E_TYPEMISMATCH;
    ITypeInfo* events = nullptr;
    IID iid = IID_NULL;
    HRESULT hr = FindEvents(source, &events, &iid);
    if (FAILED(hr)) return hr;
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    hr =
        source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(iid, &point);
    SafeRelease(container);
    DWORD cookie = 0;
    if (SUCCEEDED(hr)) {
      // The sink starts with one reference, held here. Its IID must be set before Advise, which
      // may query for it. After the Release, a successful Advise leaves the sink to the connection
      // point, while a failed one lets it be destroyed.
      auto* sink = new Sink(events, handler, TextOf(params->rgvarg[0]));
      sink->iid_ = iid;
      hr = point->Advise(sink, &cookie);
      sink->Release();
    }
    SafeRelease(events);
    if (FAILED(hr)) {
      SafeRelease(point);
      return hr;
    }
    connections_.push_back({point, cookie});
    if (result != nullptr) {
      VariantInit(result);
      result->vt = VT_I4;
      result->lVal = static_cast<LONG>(cookie);
    }
    return S_OK;
  }

 private:
  void DisconnectAll() {
    // Unadvise must come before the release, while the point is still held. Clearing the list
    // makes a repeated Disconnect, or the destructor after one, do nothing.
    for (Connection& c : connections_) {
      c.point->Unadvise(c.cookie);
      SafeRelease(c.point);
    }
    connections_.clear();
  }
  std::vector<Connection> connections_;
};

class Factory final : public IClassFactory, Counted {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
  STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The new bridge's own reference is dropped after the query, so the caller's is the only one
    // left. If the interface is refused, the same Release destroys the bridge.
    auto* bridge = new Bridge();
    const HRESULT hr = bridge->QueryInterface(iid, out);
    bridge->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

bool SetKey(const std::wstring& path, const std::wstring& value, const wchar_t* name = nullptr,
            const wchar_t* named = nullptr) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // The size is in bytes and includes the terminating null: the nine letters of Apartment take (9
  // + 1) * 2 = 20.
  bool ok = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)) == ERROR_SUCCESS;
  if (name != nullptr) {
    ok = ok && RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(named),
                              static_cast<DWORD>((wcslen(named) + 1) * 2)) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return ok;
}

std::wstring ClsidText() {
  // A GUID in braces is 38 characters, 39 with its terminator, so 40 is enough.
  wchar_t buf[40];
  StringFromGUID2(kClsid, buf, 40);
  return buf;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  // Kept so that registration can ask for the path of this DLL; a null handle would give the path
  // of the host program instead.
  if (reason == DLL_PROCESS_ATTACH) g_instance = instance;
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  *out = nullptr;
  if (clsid != kClsid) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new Factory();
  const HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(g_instance, path, MAX_PATH);
  const std::wstring key = L"CLSID\\" + ClsidText();
  // Writes stop at the first failure. The ProgID key leads to the CLSID, which CreateObject needs,
  // and the CLSID key leads to the DLL's path.
  const bool ok = SetKey(key, L"QVMAIL test event bridge") &&
                  SetKey(key + L"\\InprocServer32", path, L"ThreadingModel", L"Apartment") &&
                  SetKey(key + L"\\ProgID", kProgId) &&
                  SetKey(kProgId, L"QVMAIL test event bridge") &&
                  SetKey(std::wstring(kProgId) + L"\\CLSID", ClsidText());
  return ok ? S_OK : SELFREG_E_CLASS;
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
  // Removes each key with its subkeys. The results are ignored, so unregistering succeeds even
  // when nothing was registered.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + ClsidText()).c_str());
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
  return S_OK;
}
