// A late-bound COM host for the tests that run under Wine: controls created by ProgID and
// driven by name through IDispatch only, an event sink, a property-change sink, an in-memory
// property bag and a list-box object, as a container or script host would provide them.
#ifndef QVMAIL_TESTS_WINE_COM_HOST_H_
#define QVMAIL_TESTS_WINE_COM_HOST_H_

#include <ocidl.h>
#include <ole2.h>
#include <oleauto.h>
#include <windows.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvmail {
namespace wine_test {

template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Reset(); }
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  T* Detach() { return std::exchange(p_, nullptr); }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// An owned VARIANT.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  Var(const Var& o) {
    VariantInit(&v);
    VariantCopy(&v, const_cast<VARIANT*>(&o.v));
  }
  Var& operator=(const Var& o) {
    if (this != &o) VariantCopy(&v, const_cast<VARIANT*>(&o.v));
    return *this;
  }
  ~Var() { VariantClear(&v); }
  static Var Str(const std::string& s);
  static Var I2(short n) {
    Var r;
    r.v.vt = VT_I2;
    r.v.iVal = n;
    return r;
  }
  static Var I4(long n) {
    Var r;
    r.v.vt = VT_I4;
    r.v.lVal = n;
    return r;
  }
  static Var R8(double d) {
    Var r;
    r.v.vt = VT_R8;
    r.v.dblVal = d;
    return r;
  }
  static Var Disp(IDispatch* d) {
    Var r;
    r.v.vt = VT_DISPATCH;
    r.v.pdispVal = d;
    if (d) d->AddRef();
    return r;
  }
  // The value as text: strings as they are, numbers in decimal, "<object>", "<empty>".
  std::string Text() const;
};

std::string Narrow(const wchar_t* text, size_t n);
std::wstring Widen(const std::string& text);
std::string Hex(HRESULT hr);

// A control (or any automation object) driven by name.
class Auto {
 public:
  Auto() = default;
  explicit Auto(IDispatch* d) : d_(d) {}
  // CoCreateInstance by ProgID; an empty Auto on failure (hr in *out_hr).
  static Auto Create(const char* prog_id, HRESULT* out_hr = nullptr);

  IDispatch* disp() const { return d_.Get(); }
  explicit operator bool() const { return static_cast<bool>(d_); }
  void Reset() { d_.Reset(); }

  HRESULT Id(const char* name, DISPID* id) const;
  // Invoke by name: args in natural order; a put carries DISPID_PROPERTYPUT as its named arg.
  HRESULT Invoke(const char* name, WORD flags, const std::vector<Var>& args = {},
                 Var* result = nullptr) const;
  HRESULT InvokeId(DISPID id, WORD flags, const std::vector<Var>& args, Var* result,
                   bool put_named_arg) const;

  Var Get(const char* name) const;  // fails the current test on error
  std::string GetText(const char* name) const { return Get(name).Text(); }
  long GetLong(const char* name) const;
  HRESULT Put(const char* name, const Var& value) const {
    return Invoke(name, DISPATCH_PROPERTYPUT, {value});
  }
  HRESULT PutRef(const char* name, const Var& value) const {
    return Invoke(name, DISPATCH_PROPERTYPUTREF, {value});
  }
  // A method's 16-bit status; fails the current test when the call fails.
  long Call(const char* name) const;

  template <class I>
  Ref<I> As() const {
    Ref<I> out;
    if (d_) d_->QueryInterface(__uuidof(I), out.PutVoid());
    return out;
  }

 private:
  Ref<IDispatch> d_;
};

// Base of the host's own COM objects: IUnknown with a count, for one interface I.
template <class I>
class Unknown : public I {
 public:
  virtual ~Unknown() = default;
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == __uuidof(I) || Answers(iid)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual bool Answers(REFIID) { return false; }

 private:
  ULONG refs_ = 1;
};

// An IDispatch whose members are named C++ callbacks (no type information).
class HostObject : public Unknown<IDispatch> {
 public:
  using Method = std::function<HRESULT(const std::vector<Var>& args, Var* result)>;
  void Add(const char* name, Method m) { methods_.push_back({name, std::move(m)}); }

  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, UINT*) override;

 private:
  std::vector<std::pair<std::string, Method>> methods_;
};

// A list box as the SMTP control uses it: Clear and AddItem, recorded.
struct ListBox {
  std::vector<std::string> items;
  int clears = 0;
  HostObject* object = nullptr;  // owned by `ref`
  Ref<IDispatch> ref;
  ListBox();
};

// One event as a sink received it.
struct Event {
  DISPID dispid;
  std::vector<std::string> args;  // each argument's Text(), first argument first
  std::vector<VARTYPE> types;
};

// An event sink (an IDispatch advised on the control's default source interface).
class EventSink : public Unknown<IDispatch> {
 public:
  std::vector<Event> events;
  std::function<void(const Event&)> on_event;  // run inside the control's call
  IID iid = IID_NULL;                          // the event interface it answers to

  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                      UINT*) override;
  int Count(DISPID id) const;

 protected:
  bool Answers(REFIID i) override { return i == iid; }
};

class NotifySink : public Unknown<IPropertyNotifySink> {
 public:
  std::vector<DISPID> changed;
  STDMETHODIMP OnChanged(DISPID id) override {
    changed.push_back(id);
    return S_OK;
  }
  STDMETHODIMP OnRequestEdit(DISPID) override { return S_OK; }
};

class MemoryBag : public Unknown<IPropertyBag> {
 public:
  std::map<std::wstring, Var> values;
  STDMETHODIMP Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override;
  STDMETHODIMP Write(LPCOLESTR name, VARIANT* value) override;
};

// Connects `sink` to the control's default source interface (found through
// IProvideClassInfo2) or to IPropertyNotifySink; returns the cookie, 0 on failure.
DWORD Advise(const Auto& control, IUnknown* sink, const IID& iid);
bool Unadvise(const Auto& control, const IID& iid, DWORD cookie);
IID DefaultSourceIid(const Auto& control);

// The peers' ports from the environment, 0 when absent.
int EnvPort(const char* name);

}  // namespace wine_test
}  // namespace qvmail

#endif  // QVMAIL_TESTS_WINE_COM_HOST_H_
