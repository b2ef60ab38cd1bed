// Small RAII owners for the COM resources the module handles (interface pointers, BSTRs,
// VARIANTs, task memory), the IUnknown of the module's simple COM objects, the ANSI/wide
// conversions of the control's byte strings, and the guard that keeps C++ exceptions from
// crossing a COM entry point.
#ifndef QVMAIL_SHELL_WIN_COM_UTIL_H_
#define QVMAIL_SHELL_WIN_COM_UTIL_H_

#include <ole2.h>
#include <oleauto.h>
#include <windows.h>

#include <new>
#include <string>
#include <utility>

#include "shell/win/module.h"

namespace qvmail {
namespace win {

// Owns one reference to a COM interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Adds a reference of its own to `p`.
  explicit ComPtr(T* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  // Takes over a reference that the caller already owns.
  static ComPtr Adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // For out parameters: releases the held reference first.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  // Hands the reference to the caller.
  T* Detach() { return std::exchange(p_, nullptr); }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  template <class U>
  HRESULT As(ComPtr<U>* out) const {
    if (p_ == nullptr) return E_NOINTERFACE;
    return p_->QueryInterface(__uuidof(U), out->PutVoid());
  }

 private:
  T* p_ = nullptr;
};

// One interface of a ComObject: the object derives from `Interface`, and QueryInterface hands
// it out for each of `kIids` (its own IID and those of the interfaces it extends).
template <class Interface, const IID&... kIids>
struct ComInterface {
  using Type = Interface;
  static bool Answers(REFIID iid) { return ((iid == kIids) || ...); }
};

// IUnknown for a COM object that is its own identity: QueryInterface over `Entries`
// (ComInterface<...>, one per base interface; the first one also answers IID_IUnknown), a
// reference count that starts at 1 for the creator and deletes the `Derived` object at 0, and
// one live object of the module (ObjectCreated/ObjectDestroyed) for the object's whole
// lifetime. Single-threaded: the module's objects live in one apartment. `Derived` is `final`,
// so `delete` needs no virtual destructor.
template <class Derived, class... Entries>
class ComObject : public Entries::Type... {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown) {
      *out = static_cast<typename First<Entries...>::Type*>(this);
    } else {
      // The first entry that answers `iid`.
      (void)((Entries::Answers(iid) && (*out = static_cast<typename Entries::Type*>(this))) || ...);
    }
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }

 protected:
  ComObject() { ObjectCreated(); }
  ~ComObject() { ObjectDestroyed(); }

 private:
  template <class Head, class...>
  struct First {
    using Type = typename Head::Type;
  };

  ULONG refs_ = 1;
};

// Owns one BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const wchar_t* text) : b_(text != nullptr ? SysAllocString(text) : nullptr) {
    if (text != nullptr && b_ == nullptr) throw std::bad_alloc();
  }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
  ~Bstr() { SysFreeString(b_); }

  static Bstr Adopt(BSTR b) {
    Bstr s;
    s.b_ = b;
    return s;
  }
  BSTR Get() const { return b_; }
  BSTR* Put() {
    SysFreeString(std::exchange(b_, nullptr));
    return &b_;
  }
  BSTR Detach() { return std::exchange(b_, nullptr); }

 private:
  BSTR b_ = nullptr;
};

// Owns one VARIANT (cleared on destruction).
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v_); }

  VARIANT* Get() { return &v_; }
  const VARIANT* Get() const { return &v_; }
  VARIANT* Put() {
    VariantClear(&v_);
    return &v_;
  }
  // Moves the value out; this object is left empty.
  void MoveTo(VARIANT* out) {
    *out = v_;
    VariantInit(&v_);
  }

 private:
  VARIANT v_;
};

// Frees CoTaskMemAlloc'd memory.
class TaskMem {
 public:
  explicit TaskMem(void* p = nullptr) : p_(p) {}
  TaskMem(const TaskMem&) = delete;
  TaskMem& operator=(const TaskMem&) = delete;
  ~TaskMem() { CoTaskMemFree(p_); }
  void* Detach() { return std::exchange(p_, nullptr); }

 private:
  void* p_;
};

// Registry key handle.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY Get() const { return key_; }
  HKEY* Put() {
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = nullptr;
    return &key_;
  }

 private:
  HKEY key_ = nullptr;
};

// Byte strings in the process's ANSI code page <-> UTF-16. Embedded NULs are kept.
std::string WideToAnsi(const wchar_t* text, size_t length);
std::string BstrToAnsi(BSTR text);  // a null BSTR is the empty string
std::wstring AnsiToWide(const std::string& text);
// A new BSTR (owned by the caller); throws std::bad_alloc when out of memory.
BSTR AnsiToBstr(const std::string& text);
// UTF-8 text as a BSTR and back (for values that carry Unicode text).
BSTR Utf8ToBstr(const std::string& text);
std::string BstrToUtf8(BSTR text);

// "xxxxxxxx-xxxx-..." (no braces) as a GUID; false when the text is not one.
bool ParseGuid(const char* text, GUID* guid);
// The same text as a GUID; the tables' GUIDs are checked by the tests, so a bad one aborts.
GUID GuidOf(const char* text);
// "{XXXXXXXX-XXXX-...}".
std::wstring GuidText(const GUID& guid);

// The HRESULT for an exception caught at a COM entry point.
inline HRESULT HResultFromCurrentException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace win
}  // namespace qvmail

// Wraps the body of a COM method: nothing thrown leaves it.
#define QV_COM_TRY try {
#define QV_COM_CATCH                                     \
  }                                                      \
  catch (...) {                                          \
    return ::qvmail::win::HResultFromCurrentException(); \
  }

#endif  // QVMAIL_SHELL_WIN_COM_UTIL_H_
