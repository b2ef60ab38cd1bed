// The COM object of one control: a thin facade over the portable control and its tables.
// It converts types and HRESULTs only; every entry point catches what the portable code might
// throw. It keeps itself alive (one reference of its own) around every Invoke and every event
// it forwards, so a host may release it from inside an event handler.
#include <ocidl.h>
#include <ole2.h>
#include <olectl.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/control_base.h"
#include "framework/prop_exchange.h"
#include "shell/dispatch.h"
#include "shell/win/com_util.h"
#include "shell/win/draw.h"
#include "shell/win/module.h"
#include "shell/win/variant_value.h"

namespace qvmail {
namespace win {
namespace {

// The stream form: a 32-bit little-endian byte count, then the PropertyStream bytes.
constexpr ULONG kMaxStreamBytes = 64u << 20;
// Load and Save on a storage must use the same name, or a saved control could not be read back.
constexpr wchar_t kStorageStreamName[] = L"Contents";

// A stream may return fewer bytes than asked and still report success, so this loops until the
// buffer is full. After a failure the buffer may be partly filled.
HRESULT ReadExactly(IStream* stream, void* buffer, ULONG size) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(bytes, size, &got);
    if (FAILED(hr)) return hr;
    if (got == 0) return STG_E_READFAULT;  // the stream ended early
    bytes += got;
    size -= got;
  }
  return S_OK;
}

// Unlike a short read, a short write is not continued; it is reported as an error.
HRESULT WriteExactly(IStream* stream, const void* buffer, ULONG size) {
  ULONG written = 0;
  const HRESULT hr = stream->Write(buffer, size, &written);
  if (FAILED(hr)) return hr;
  return written == size ? S_OK : STG_E_WRITEFAULT;
}

// The host's property bag as a portable store. Objects are not written: a host object has no
// stored form, and an absent name loads as the property's default.
class BagStore final : public PropertyStore {
 public:
  // Neither pointer gets a reference, so a BagStore must not outlive the call that passed them in.
  // The control's Load and Save keep it on the stack.
  BagStore(IPropertyBag* bag, IErrorLog* log) : bag_(bag), log_(log) {}

  // The VARIANT goes in as VT_EMPTY, which leaves the choice of type to the bag. False covers both
  // a name the bag cannot supply and a value that does not convert.
  bool Read(const std::string& name, Value* value) override {
    const std::wstring wide = AnsiToWide(name);
    Variant v;
    if (FAILED(bag_->Read(wide.c_str(), v.Get(), log_))) return false;
    return SUCCEEDED(VariantToValue(*v.Get(), value));
  }
  void Write(const std::string& name, const Value& value) override {
    if (value.type() == VarType::kObject) return;
    const std::wstring wide = AnsiToWide(name);
    Variant v;
    HRESULT hr = ValueToVariant(value, v.Get());
    if (SUCCEEDED(hr)) hr = bag_->Write(wide.c_str(), v.Get());
    // This interface returns nothing, so the first error is kept for Save to ask for through
    // failure(). Later properties are still written, and their errors do not replace the first.
    if (FAILED(hr) && SUCCEEDED(failure_)) failure_ = hr;
  }
  HRESULT failure() const { return failure_; }

 private:
  IPropertyBag* bag_;
  IErrorLog* log_;
  HRESULT failure_ = S_OK;
};

// The one verb both controls offer: the standard Properties verb.
class VerbEnum final : public ComObject<VerbEnum, ComInterface<IEnumOLEVERB, IID_IEnumOLEVERB>> {
 public:
  // There is one item, so next_ is 0 before it and nonzero after it. Next(1) gives S_OK and then
  // S_FALSE; Next(5) at the start hands out one verb and returns S_FALSE.
  STDMETHODIMP Next(ULONG count, OLEVERB* verbs, ULONG* fetched) override {
    QV_COM_TRY
    if (verbs == nullptr) return E_POINTER;
    ULONG n = 0;
    if (count > 0 && next_ == 0) {
      static const wchar_t kName[] = L"&Properties...";
      // The receiver of an OLEVERB frees its name with CoTaskMemFree, so the name must be task
      // memory and not the static array. sizeof(kName) includes the terminator.
      auto* name = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof(kName)));
      if (name == nullptr) return E_OUTOFMEMORY;
      std::memcpy(name, kName, sizeof(kName));
      verbs[0] = OLEVERB{OLEIVERB_PROPERTIES, name, MF_STRING, OLEVERBATTRIB_ONCONTAINERMENU};
      // Moved on after the allocation has succeeded, so a call that ran out of memory can be
      // repeated.
      next_ = 1;
      n = 1;
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
    QV_COM_CATCH
  }
  // From the start, Skip(1) leaves next_ at 1 and returns S_OK; Skip(2) leaves it at 2 and returns
  // S_FALSE. Next takes both values as the end.
  STDMETHODIMP Skip(ULONG count) override {
    next_ += count;
    return next_ <= 1 ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    next_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumOLEVERB** out) override {
    QV_COM_TRY
    if (out == nullptr) return E_POINTER;
    // The copy is born with a count of 1, and that reference goes to the caller, so no AddRef
    // follows. It continues from the same position.
    auto* copy = new VerbEnum();
    copy->next_ = next_;
    *out = copy;
    return S_OK;
    QV_COM_CATCH
  }

 private:
  ULONG next_ = 0;
};

// An enumerator over a snapshot of items, taken when it was made: `Held` is the stored form,
// `Out` what Next hands out, `Hand` makes an `Out` that the caller owns.
template <class IEnum, const IID& kIid, class Held, class Out, Out (*Hand)(const Held&)>
class SnapshotEnum final
    : public ComObject<SnapshotEnum<IEnum, kIid, Held, Out, Hand>, ComInterface<IEnum, kIid>> {
 public:
  explicit SnapshotEnum(std::vector<Held> items) : items_(std::move(items)) {}

  STDMETHODIMP Next(ULONG count, Out* out, ULONG* fetched) override {
    // fetched may be null when at most one item is asked for, as the return code then tells the
    // whole result. With more, the caller could not know how many entries to release.
    if (out == nullptr || (fetched == nullptr && count > 1)) return E_POINTER;
    ULONG n = 0;
    // Hand adds a reference for the caller, and the snapshot keeps its own, so the same items can
    // be handed out again after Reset.
    for (; n < count && next_ < items_.size(); ++n, ++next_) out[n] = Hand(items_[next_]);
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    // next_ never passes items_.size(), so the subtraction cannot wrap, while next_ + count might.
    // With two items and next_ at 1, Skip(1) succeeds and Skip(2) stops at the end with S_FALSE.
    if (count <= items_.size() - next_) {
      next_ += count;
      return S_OK;
    }
    next_ = items_.size();
    return S_FALSE;
  }
  STDMETHODIMP Reset() override {
    next_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnum** out) override {
    QV_COM_TRY
    if (out == nullptr) return E_POINTER;
    // Copying the items takes new references to the interfaces in them, so the clone does not
    // depend on this enumerator staying alive.
    auto* copy = new SnapshotEnum(items_);
    copy->next_ = next_;
    *out = copy;
    return S_OK;
    QV_COM_CATCH
  }

 private:
  std::vector<Held> items_;
  size_t next_ = 0;
};

// The temporary copy adds a reference, and Detach gives it away without releasing it.
IConnectionPoint* HandPoint(const ComPtr<IConnectionPoint>& point) {
  return ComPtr<IConnectionPoint>(point).Detach();
}
// The connection points of a control, for IConnectionPointContainer::EnumConnectionPoints; each
// holds a reference to the control.
using PointEnum = SnapshotEnum<IEnumConnectionPoints, IID_IEnumConnectionPoints,
                               ComPtr<IConnectionPoint>, IConnectionPoint*, HandPoint>;

// One sink connected to a connection point, as the host gave it.
struct Connection {
  // The id the portable control returned when the sink was advised, which is also what the host
  // passes to Unadvise.
  DWORD cookie;
  ComPtr<IUnknown> sink;
};
CONNECTDATA HandConnection(const Connection& c) {
  return CONNECTDATA{ComPtr<IUnknown>(c.sink).Detach(), c.cookie};
}
// The sinks of one connection point, for IConnectionPoint::EnumConnections.
using ConnectionEnum =
    SnapshotEnum<IEnumConnections, IID_IEnumConnections, Connection, CONNECTDATA, HandConnection>;

// ConnectionPoint needs just a pointer to its control here; its methods that call into the control
// are defined after ControlObject.
class ControlObject;

// A connection point of a control: its events or IPropertyNotifySink. It lives inside its
// control and shares the control's reference count.
class ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(ControlObject* owner, const IID& iid, bool events)
      : owner_(owner), iid_(iid), events_(events) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetConnectionInterface(IID* iid) override {
    if (iid == nullptr) return E_POINTER;
    *iid = iid_;
    return S_OK;
  }
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** out) override;
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
  STDMETHODIMP Unadvise(DWORD cookie) override;
  // The enumerator gets a copy of the list, so a sink that connects or disconnects during the
  // enumeration does not disturb it.
  STDMETHODIMP EnumConnections(IEnumConnections** out) override {
    QV_COM_TRY
    if (out == nullptr) return E_POINTER;
    *out = new ConnectionEnum(connections_);
    return S_OK;
    QV_COM_CATCH
  }

 private:
  // Not counted: the point is a member of the control, and a reference from here would keep the
  // control from ever reaching zero.
  ControlObject* owner_;
  IID iid_;
  // Chooses the list in the portable control that Advise and Unadvise work on: events when true,
  // property change notifications when false.
  bool events_;
  std::vector<Connection> connections_;  // in connection order, as the control calls them
};

// Each base interface has its own vtable pointer in the object, but all share refs_, and one
// override serves every base that declares the same signature. Calls that concern the control's
// state go through base() or control_; many of the others give a fixed answer, because the control
// has no window and one fixed size.
class ControlObject final : public IDispatch,
                            public IProvideClassInfo2,
                            public IConnectionPointContainer,
                            public IPersistStreamInit,
                            // The older stream interface: the same Load, Save, IsDirty and
                            // GetSizeMax as IPersistStreamInit, which only adds InitNew.
                            public IPersistStream,
                            public IPersistPropertyBag,
                            public IPersistStorage,
                            public IOleObject,
                            public IOleControl,
                            public IOleInPlaceObject,
                            public IViewObject2,
                            public ISpecifyPropertyPages {
 public:
  // GuidOf aborts on malformed text, so a bad GUID in the class table ends the process here.
  // Members are initialized in declaration order, and event_point_ copies events_iid_, so
  // events_iid_ must stay declared ahead of it. The points merely store the this pointer, which is
  // not fully built yet.
  ControlObject(const ControlClass& cls, std::shared_ptr<AutomationControl> control)
      : cls_(cls),
        clsid_(GuidOf(cls.desc->guid)),
        dispatch_iid_(GuidOf(cls.desc->dispatch->guid)),
        events_iid_(GuidOf(cls.desc->events->guid)),
        control_(std::move(control)),
        event_point_(this, events_iid_, true),
        notify_point_(this, IID_IPropertyNotifySink, false) {
    // The lambda holds a plain this pointer, so the destructor must take it out of the control
    // again.
    control_->control().SetAmbientUserModeSource([this] { return AmbientUserMode(); });
    // Counted last: if anything above throws, the destructor does not run, and the module's object
    // count still balances.
    ObjectCreated();
  }
  ~ControlObject() {
    // The control goes first: its sinks hold the host's interfaces.
    control_->control().SetAmbientUserModeSource(nullptr);
    // The control is shared, so another holder could keep it beyond this point. That is why the
    // user mode source, which points at this object, has been cleared before the share is dropped.
    control_.reset();
    ObjectDestroyed();
  }

  ControlBase& base() { return control_->control(); }
  const IID& events_iid() const { return events_iid_; }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // COM compares identity by the IUnknown pointer, so that IID must give the same base on each
    // query. The casts matter because every base sits at its own address, and a wrong one would
    // call through the wrong vtable. IPersist is a base of several interfaces here, so its branch
    // has to name one of them.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == dispatch_iid_) {
      *out = static_cast<IDispatch*>(this);
    } else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2) {
      *out = static_cast<IProvideClassInfo2*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else if (iid == IID_IPersistStreamInit) {
      *out = static_cast<IPersistStreamInit*>(this);
    } else if (iid == IID_IPersistStream) {
      *out = static_cast<IPersistStream*>(this);
    } else if (iid == IID_IPersist) {
      *out = static_cast<IPersistStreamInit*>(this);
    } else if (iid == IID_IPersistPropertyBag) {
      *out = static_cast<IPersistPropertyBag*>(this);
    } else if (iid == IID_IPersistStorage) {
      *out = static_cast<IPersistStorage*>(this);
    } else if (iid == IID_IOleObject) {
      *out = static_cast<IOleObject*>(this);
    } else if (iid == IID_IOleControl) {
      *out = static_cast<IOleControl*>(this);
    } else if (iid == IID_IOleInPlaceObject || iid == IID_IOleWindow) {
      *out = static_cast<IOleInPlaceObject*>(this);
    } else if (iid == IID_IViewObject || iid == IID_IViewObject2) {
      *out = static_cast<IViewObject2*>(this);
    } else if (iid == IID_ISpecifyPropertyPages) {
      *out = static_cast<ISpecifyPropertyPages*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  // The count is returned from a local, because refs_ is gone once the object has been deleted.
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // IDispatch
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return LoadTypeInfo(dispatch_iid_, lcid, out);
  }
  STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    QV_COM_TRY
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (names == nullptr || ids == nullptr) return E_POINTER;
    if (count == 0) return S_OK;
    // Marks each name as unresolved before the lookup. A known member followed by one argument
    // name ends as {id, DISPID_UNKNOWN} with DISP_E_UNKNOWNNAME, so the caller still gets the
    // member's id.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (names[0] == nullptr) return DISP_E_UNKNOWNNAME;
    int32_t id = 0;
    if (Failed(control_->GetIdOfName(WideToAnsi(names[0], std::wcslen(names[0])), &id))) {
      return DISP_E_UNKNOWNNAME;
    }
    ids[0] = id;
    // No member takes arguments, so no argument name is known.
    return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    QV_COM_CATCH
  }
  // Checks the form of the call, turns the VARIANTs into portable values, lets the control's
  // tables carry out the call and converts the answer back. The EXCEPINFO is left untouched;
  // errors travel in the return code alone.
  STDMETHODIMP Invoke(DISPID dispid, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                      VARIANT* result, EXCEPINFO*, UINT* arg_err) override {
    QV_COM_TRY
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (params == nullptr || (params->cArgs > 0 && params->rgvarg == nullptr)) {
      return E_INVALIDARG;
    }
    // Declared ahead of the argument and result values, so it is released after them. If it turns
    // out to be the last reference, the object is deleted as Invoke returns.
    const ComPtr<IDispatch> keep_alive(static_cast<IDispatch*>(this));
    MemberShape shape;
    // The shape is needed before any argument is converted, since it gives the type that a
    // property put is coerced to.
    if (!cls_.find_member(dispid, &shape)) return DISP_E_MEMBERNOTFOUND;
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    if (params->cNamedArgs > 0) {
      // Automation passes the new value of a property put as an argument named DISPID_PROPERTYPUT.
      // That is the one named argument accepted; a put without named arguments also goes on.
      const bool only_put_value = put && params->cNamedArgs == 1 &&
                                  params->rgdispidNamedArgs != nullptr &&
                                  params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT;
      if (!only_put_value) return DISP_E_NONAMEDARGS;
    }
    // A put of one value is coerced to the property's type here, by the automation rules; any
    // other call is left for the tables to refuse (count, kind, putref of a non-object).
    const bool putref_refused =
        (flags & DISPATCH_PROPERTYPUTREF) != 0 && shape.type != VarType::kObject;
    const bool coerce =
        put && shape.kind != MemberKind::kMethod && params->cArgs == 1 && !putref_refused;
    std::vector<Value> args(params->cArgs);
    for (UINT i = 0; i < params->cArgs; ++i) {
      // rgvarg holds the arguments last first: with three of them, args[0] comes from rgvarg[2]
      // and args[2] from rgvarg[0].
      const VARIANT& v = params->rgvarg[params->cArgs - 1 - i];
      const HRESULT hr =
          coerce ? CoerceVariant(v, shape.type, &args[i], shape.utf8) : VariantToValue(v, &args[i]);
      if (FAILED(hr)) {
        // The caller expects an index into its own rgvarg, so the reversed position is reported:
        // for args[0] of three that is 2.
        if (arg_err != nullptr) *arg_err = params->cArgs - 1 - i;
        return hr;
      }
    }
    // The caller's VARIANT may hold garbage, so it is initialized and not cleared. Doing this
    // before the call leaves VT_EMPTY behind when the call fails.
    if (result != nullptr) VariantInit(result);
    Value value;
    const HResult hr = control_->Invoke(dispid, flags, args, result != nullptr ? &value : nullptr);
    // The portable code is returned as it is, so its values have to be valid HRESULTs.
    if (Failed(hr)) return hr;
    return result != nullptr ? ValueToVariant(value, result) : S_OK;
    QV_COM_CATCH
  }

  // IProvideClassInfo2
  STDMETHODIMP GetClassInfo(ITypeInfo** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Asks for the class itself by its CLSID, while GetTypeInfo asks for the dispatch interface.
    return LoadTypeInfo(clsid_, 0, out);
  }
  STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override {
    if (guid == nullptr) return E_POINTER;
    // The default event interface is the one kind answered. A host can pass the IID it gets to
    // FindConnectionPoint, which compares against the same events_iid_.
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
      *guid = GUID_NULL;
      return E_INVALIDARG;
    }
    *guid = events_iid_;
    return S_OK;
  }

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** out) override {
    QV_COM_TRY
    if (out == nullptr) return E_POINTER;
    *out = new PointEnum(
        {ComPtr<IConnectionPoint>(&event_point_), ComPtr<IConnectionPoint>(&notify_point_)});
    return S_OK;
    QV_COM_CATCH
  }
  STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == events_iid_) {
      *out = &event_point_;
    } else if (iid == IID_IPropertyNotifySink) {
      *out = &notify_point_;
    } else {
      return CONNECT_E_NOCONNECTION;
    }
    // The control and its points share one count, so this AddRef covers the point being returned.
    AddRef();
    return S_OK;
  }

  // IPersist, IPersistStreamInit, IPersistStream, IPersistPropertyBag, IPersistStorage
  STDMETHODIMP GetClassID(CLSID* clsid) override {
    if (clsid == nullptr) return E_POINTER;
    *clsid = clsid_;
    return S_OK;
  }
  // S_FALSE is a success code too, so a caller has to compare with S_OK and not test with
  // SUCCEEDED.
  STDMETHODIMP IsDirty() override { return base().IsModified() ? S_OK : S_FALSE; }
  STDMETHODIMP InitNew() override {
    QV_COM_TRY
    base().OnResetState();
    // Cleared after the reset, so a fresh control counts as unmodified whatever the reset did to
    // the flag.
    base().SetModifiedFlag(false);
    return S_OK;
    QV_COM_CATCH
  }
  STDMETHODIMP Load(IStream* stream) override {
    QV_COM_TRY
    if (stream == nullptr) return E_POINTER;
    unsigned char header[4];
    HRESULT hr = ReadExactly(stream, header, sizeof(header));
    if (FAILED(hr)) return hr;
    // Lowest byte first: 10 01 00 00 in hex gives 0x110, or 272. The top byte is cast before its
    // shift because a value of 0x80 or more would otherwise run into the sign bit of an int.
    const ULONG size =
        header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<ULONG>(header[3]) << 24);
    // Checked before the string is allocated; a damaged count could otherwise ask for almost 4 GB.
    // The limit is 64 MB.
    if (size > kMaxStreamBytes) return STG_E_READFAULT;
    std::string bytes(size, '\0');
    if (size > 0) {
      hr = ReadExactly(stream, &bytes[0], size);
      if (FAILED(hr)) return hr;
    }
    PropertyStream store(std::move(bytes));
    base().Load(store);
    // The check comes after the properties have been loaded, so an error here does not mean that
    // the control is unchanged.
    return store.damaged() ? STG_E_READFAULT : S_OK;
    QV_COM_CATCH
  }
  STDMETHODIMP Save(IStream* stream, BOOL clear_dirty) override {
    QV_COM_TRY
    if (stream == nullptr) return E_POINTER;
    // The properties are first saved to memory, because their byte count has to go into the stream
    // ahead of them.
    PropertyStream store;
    base().Save(store, false);
    const std::string& bytes = store.bytes();
    const ULONG size = static_cast<ULONG>(bytes.size());
    const unsigned char header[4] = {
        static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
        static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    HRESULT hr = WriteExactly(stream, header, sizeof(header));
    if (SUCCEEDED(hr) && size > 0) hr = WriteExactly(stream, bytes.data(), size);
    if (FAILED(hr)) return hr;
    // Reached once the header and the bytes are both written, so a failed save leaves the control
    // marked as modified.
    if (clear_dirty) base().SetModifiedFlag(false);
    return S_OK;
    QV_COM_CATCH
  }
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override {
    QV_COM_TRY
    if (size == nullptr) return E_POINTER;
    PropertyStream store;
    base().Save(store, false);
    // An exact size, found by a trial save, plus the four bytes of the count: 100 bytes of
    // properties give 104.
    size->QuadPart = store.bytes().size() + 4;
    return S_OK;
    QV_COM_CATCH
  }
  STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* log) override {
    QV_COM_TRY
    if (bag == nullptr) return E_POINTER;
    BagStore store(bag, log);
    // A property that is absent or does not convert does not fail the load; BagStore::Read reports
    // it to the control as not found.
    base().Load(store);
    return S_OK;
    QV_COM_CATCH
  }
  STDMETHODIMP Save(IPropertyBag* bag, BOOL clear_dirty, BOOL) override {
    QV_COM_TRY
    if (bag == nullptr) return E_POINTER;
    BagStore store(bag, nullptr);
    base().Save(store, false);
    // Write errors surface here, after all the properties have been tried, so the bag may already
    // hold some of them. The modified flag then stays set.
    if (FAILED(store.failure())) return store.failure();
    if (clear_dirty) base().SetModifiedFlag(false);
    return S_OK;
    QV_COM_CATCH
  }
  STDMETHODIMP InitNew(IStorage* storage) override {
    if (storage == nullptr) return E_POINTER;
    // The storage is not kept, since later loads and saves are each given one.
    return InitNew();
  }
  STDMETHODIMP Load(IStorage* storage) override {
    QV_COM_TRY
    if (storage == nullptr) return E_POINTER;
    ComPtr<IStream> stream;
    // Streams inside a storage have to be opened for exclusive sharing; OLE refuses the other
    // modes.
    HRESULT hr = storage->OpenStream(kStorageStreamName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                     0, stream.Put());
    if (FAILED(hr)) return hr;
    return Load(stream.Get());
    QV_COM_CATCH
  }
  STDMETHODIMP Save(IStorage* storage, BOOL) override {
    QV_COM_TRY
    if (storage == nullptr) return E_POINTER;
    ComPtr<IStream> stream;
    // STGM_CREATE replaces the stream left by an earlier save, so a shorter state leaves no old
    // bytes behind it.
    HRESULT hr = storage->CreateStream(kStorageStreamName,
                                       STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                       stream.Put());
    if (FAILED(hr)) return hr;
    // TRUE clears the modified flag as soon as the stream is written, whichever storage it went
    // to.
    return Save(stream.Get(), TRUE);
    QV_COM_CATCH
  }
  // No storage is held between calls, so there is nothing to let go of or to pick up again.
  STDMETHODIMP SaveCompleted(IStorage*) override { return S_OK; }
  STDMETHODIMP HandsOffStorage() override { return S_OK; }

  // IOleObject
  STDMETHODIMP SetClientSite(IOleClientSite* site) override {
    // The new site gets its reference before the old one is released, so setting the same site
    // again works. A null site drops the old one, and AmbientUserMode then reports run mode.
    site_ = ComPtr<IOleClientSite>(site);
    return S_OK;
  }
  STDMETHODIMP GetClientSite(IOleClientSite** out) override {
    if (out == nullptr) return E_POINTER;
    *out = ComPtr<IOleClientSite>(site_).Detach();
    return S_OK;
  }
  STDMETHODIMP SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
  STDMETHODIMP Close(DWORD) override { return S_OK; }
  STDMETHODIMP SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
  STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP GetClipboardData(DWORD, IDataObject** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent, LPCRECT) override {
    QV_COM_TRY
    switch (verb) {
      case OLEIVERB_PROPERTIES:
        // A site passed with the verb takes precedence over the stored one.
        return ShowPropertyFrame(site != nullptr ? site : site_.Get(), parent);
      case OLEIVERB_PRIMARY:
      case OLEIVERB_SHOW:
      case OLEIVERB_INPLACEACTIVATE:
      case OLEIVERB_UIACTIVATE:
      case OLEIVERB_HIDE:
        // Nothing to show: the controls have no window of their own.
        return S_OK;
      default:
        // Positive numbers are verbs of the object's own, and for an unknown one OLE has a success
        // code. Negative numbers are predefined by OLE, so the ones not handled above are refused
        // as not implemented.
        return verb > 0 ? OLEOBJ_S_INVALIDVERB : E_NOTIMPL;
    }
    QV_COM_CATCH
  }
  STDMETHODIMP EnumVerbs(IEnumOLEVERB** out) override {
    QV_COM_TRY
    if (out == nullptr) return E_POINTER;
    *out = new VerbEnum();
    return S_OK;
    QV_COM_CATCH
  }
  STDMETHODIMP Update() override { return S_OK; }
  STDMETHODIMP IsUpToDate() override { return S_OK; }
  STDMETHODIMP GetUserClassID(CLSID* clsid) override { return GetClassID(clsid); }
  STDMETHODIMP GetUserType(DWORD form, LPOLESTR* out) override {
    QV_COM_TRY
    if (out == nullptr) return E_POINTER;
    // The registered name comes first; the name in the class table is used when the registry has
    // none, and then the requested form makes no difference.
    if (SUCCEEDED(OleRegGetUserType(clsid_, form, out))) return S_OK;
    const std::wstring name = AnsiToWide(cls_.desc->name);
    // Includes the terminator: a five-letter name takes 12 bytes. The caller frees the copy with
    // CoTaskMemFree.
    const size_t bytes = (name.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*out, name.c_str(), bytes);
    return S_OK;
    QV_COM_CATCH
  }
  STDMETHODIMP SetExtent(DWORD aspect, SIZEL* size) override {
    if (aspect != DVASPECT_CONTENT) return E_FAIL;
    if (size == nullptr) return E_POINTER;
    // Whatever the container proposes, the control keeps its fixed size, and the container
    // reads that size back from its own SIZEL.
    const SIZEL fixed = ControlExtent();
    // GetExtent answers from these stored values, so it agrees with what the container is handed
    // back here.
    base().set_extent(fixed.cx, fixed.cy);
    *size = fixed;
    return S_OK;
  }
  STDMETHODIMP GetExtent(DWORD aspect, SIZEL* size) override {
    if (size == nullptr) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return E_FAIL;
    size->cx = base().extent_cx();
    size->cy = base().extent_cy();
    return S_OK;
  }
  STDMETHODIMP Advise(IAdviseSink* sink, DWORD* cookie) override {
    QV_COM_TRY
    if (!advise_holder_) {
      // The holder is made on the first Advise. Until then Unadvise and EnumAdvise find it null
      // and answer that there is no connection.
      const HRESULT hr = CreateOleAdviseHolder(advise_holder_.Put());
      if (FAILED(hr)) return hr;
    }
    return advise_holder_->Advise(sink, cookie);
    QV_COM_CATCH
  }
  STDMETHODIMP Unadvise(DWORD cookie) override {
    if (!advise_holder_) return OLE_E_NOCONNECTION;
    return advise_holder_->Unadvise(cookie);
  }
  STDMETHODIMP EnumAdvise(IEnumSTATDATA** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!advise_holder_) return E_FAIL;
    return advise_holder_->EnumAdvise(out);
  }
  STDMETHODIMP GetMiscStatus(DWORD, DWORD* status) override {
    if (status == nullptr) return E_POINTER;
    *status = kControlMiscStatus;
    return S_OK;
  }
  STDMETHODIMP SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

  // IOleControl
  STDMETHODIMP GetControlInfo(CONTROLINFO* info) override {
    if (info == nullptr) return E_POINTER;
    info->hAccel = nullptr;
    info->cAccel = 0;
    info->dwFlags = 0;
    return S_OK;
  }
  STDMETHODIMP OnMnemonic(MSG*) override { return E_NOTIMPL; }
  // The user mode is read from the site whenever it is needed, so a change needs no action.
  STDMETHODIMP OnAmbientPropertyChange(DISPID) override { return S_OK; }
  STDMETHODIMP FreezeEvents(BOOL) override { return S_OK; }

  // IOleWindow, IOleInPlaceObject
  STDMETHODIMP GetWindow(HWND* window) override {
    if (window == nullptr) return E_POINTER;
    *window = nullptr;
    return E_FAIL;  // no window of its own
  }
  STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP InPlaceDeactivate() override { return S_OK; }
  STDMETHODIMP UIDeactivate() override { return S_OK; }
  STDMETHODIMP SetObjectRects(LPCRECT, LPCRECT) override { return S_OK; }
  STDMETHODIMP ReactivateAndUndo() override { return E_NOTIMPL; }

  // IViewObject, IViewObject2
  STDMETHODIMP Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc, LPCRECTL bounds,
                    LPCRECTL, BOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) override {
    QV_COM_TRY
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (dc == nullptr || bounds == nullptr) return E_INVALIDARG;
    // Nothing is drawn in run mode, and the call still succeeds. A control without a site counts
    // as running, so it draws nothing either.
    if (base().AmbientUserMode()) return S_OK;  // run mode: invisible
    DrawPicture(dc, *bounds);
    return S_OK;
    QV_COM_CATCH
  }
  STDMETHODIMP GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** out) override {
    if (out != nullptr) *out = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP Freeze(DWORD, LONG, void*, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP Unfreeze(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override {
    // There is a single slot: a new sink replaces the previous one, and null clears it.
    view_sink_ = ComPtr<IAdviseSink>(sink);
    view_aspects_ = aspects;
    view_flags_ = flags;
    return S_OK;
  }
  STDMETHODIMP GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override {
    if (aspects != nullptr) *aspects = view_aspects_;
    if (flags != nullptr) *flags = view_flags_;
    // The caller gets a reference of its own, or null when no sink is set. Each of the three
    // outputs may be left out.
    if (sink != nullptr) *sink = ComPtr<IAdviseSink>(view_sink_).Detach();
    return S_OK;
  }
  STDMETHODIMP GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) override {
    return GetExtent(aspect, size);
  }

  // ISpecifyPropertyPages
  STDMETHODIMP GetPages(CAUUID* pages) override {
    if (pages == nullptr) return E_POINTER;
    // Zeroed first, so a failed allocation leaves an empty list and not a count without memory
    // behind it.
    pages->cElems = 0;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
    if (pages->pElems == nullptr) return E_OUTOFMEMORY;
    // The class table must hold at least two pages. Their order here matches the one in
    // ShowPropertyFrame.
    pages->pElems[0] = GuidOf(cls_.pages[0].guid);
    pages->pElems[1] = GuidOf(cls_.pages[1].guid);
    pages->cElems = 2;
    return S_OK;
  }

 private:
  HRESULT LoadTypeInfo(const GUID& guid, LCID lcid, ITypeInfo** out) {
    ComPtr<ITypeLib> lib;
    // The library is found through the registry, so type information is available only when it is
    // registered. Invoke and GetIDsOfNames use the portable tables and work without it.
    const HRESULT hr = LoadRegTypeLib(GuidOf(kQVMAILLib.guid), kQVMAILLib.major_version,
                                      kQVMAILLib.minor_version, lcid, lib.Put());
    if (FAILED(hr)) return hr;
    return lib->GetTypeInfoOfGuid(guid, out);
  }

  // The site's ambient user mode; run mode when there is no site or it does not say.
  bool AmbientUserMode() {
    ComPtr<IDispatch> ambient;
    // Each failure on the way returns true, so a host that cannot be asked gets a running control
    // and not one in design mode.
    if (!site_ || FAILED(site_.As(&ambient))) return true;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    Variant mode;
    if (FAILED(ambient->Invoke(DISPID_AMBIENT_USERMODE, IID_NULL, LOCALE_USER_DEFAULT,
                               DISPATCH_PROPERTYGET, &none, mode.Get(), nullptr, nullptr))) {
      return true;
    }
    Variant as_bool;
    // A host may answer in another type, so the value is converted: an integer 1 becomes
    // VARIANT_TRUE, which is -1. Comparing with VARIANT_FALSE avoids depending on that exact
    // value.
    if (FAILED(VariantChangeType(as_bool.Get(), mode.Get(), 0, VT_BOOL))) return true;
    return as_bool.Get()->boolVal != VARIANT_FALSE;
  }

  HRESULT ShowPropertyFrame(IOleClientSite* site, HWND parent) {
    if (site != nullptr) {
      ComPtr<IOleControlSite> control_site;
      // The container gets the first chance to show its own frame. If it has no control site or
      // declines, the standard OLE frame is used below.
      if (SUCCEEDED(site->QueryInterface(IID_IOleControlSite, control_site.PutVoid())) &&
          SUCCEEDED(control_site->ShowPropertyFrame())) {
        return S_OK;
      }
    }
    CLSID pages[2] = {GuidOf(cls_.pages[0].guid), GuidOf(cls_.pages[1].guid)};
    // Several bases derive from IUnknown, so the cast must name one; IDispatch gives the pointer
    // that QueryInterface returns for IUnknown.
    IUnknown* objects[1] = {static_cast<IDispatch*>(this)};
    const std::wstring caption = AnsiToWide(cls_.desc->name);
    // The frame is modal, so the caption and the arrays on the stack stay valid for as long as it
    // is open.
    return OleCreatePropertyFrame(parent, 0, 0, caption.c_str(), 1, objects, 2, pages,
                                  LOCALE_USER_DEFAULT, 0, nullptr);
  }

  void DrawPicture(HDC dc, const RECTL& bounds) {
    DrawControlPicture(dc, bounds, cls_.toolbox_bitmap);
  }

  // Starts at 1 for CreateControlObject, which gives that reference up once it has queried the
  // interface for its caller.
  ULONG refs_ = 1;
  // Held by reference, so the class table must outlive the object.
  const ControlClass& cls_;
  const CLSID clsid_;
  const IID dispatch_iid_;
  const IID events_iid_;
  std::shared_ptr<AutomationControl> control_;
  ConnectionPoint event_point_;
  ConnectionPoint notify_point_;
  // A site commonly holds the control in turn, so the host has to call SetClientSite with null to
  // break the cycle.
  ComPtr<IOleClientSite> site_;
  ComPtr<IOleAdviseHolder> advise_holder_;
  ComPtr<IAdviseSink> view_sink_;
  DWORD view_aspects_ = 0;
  DWORD view_flags_ = 0;
};

// Forwards the control's events to one advised sink: arguments reversed into rgvarg, strings
// as new BSTRs freed after the call, 16-bit integers as VT_I2. The sink's answer is ignored.
class EventForwarder final : public EventSink {
 public:
  EventForwarder(ControlObject* owner, IDispatch* sink) : owner_(owner), sink_(sink) {}

  void OnEvent(int32_t dispid, const std::vector<Value>& args) override {
    // A handler may drop the host's last reference. Without this one, the control and the
    // forwarder it owns would be destroyed while OnEvent is still running.
    const ComPtr<IDispatch> keep_alive(static_cast<IDispatch*>(owner_));
    // values owns the converted arguments, and rgvarg holds plain bitwise copies of them. Only
    // values clears them, so each BSTR is freed once.
    std::vector<Variant> values(args.size());
    std::vector<VARIANT> rgvarg(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      // If one argument cannot be converted, this sink does not get the event at all; values frees
      // what was converted so far.
      if (FAILED(ValueToVariant(args[i], values[i].Get()))) return;
      // The reverse of what Invoke does: with three arguments, args[0] goes to rgvarg[2].
      rgvarg[args.size() - 1 - i] = *values[i].Get();
    }
    DISPPARAMS params = {rgvarg.empty() ? nullptr : rgvarg.data(), nullptr,
                         static_cast<UINT>(rgvarg.size()), 0};
    Variant result;
    EXCEPINFO excep = {};
    UINT arg_err = 0;
    sink_->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result.Get(),
                  &excep, &arg_err);
    // A sink that raised an exception leaves these strings for the caller to free. excep starts
    // zeroed, and SysFreeString ignores null, so this also holds when nothing was filled in.
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
  }

 private:
  ControlObject* owner_;  // owns the control that owns this forwarder
  ComPtr<IDispatch> sink_;
};

// Adapts the host's IPropertyNotifySink to the portable interface, holding a reference to it for
// as long as the forwarder exists.
class NotifyForwarder final : public PropertyNotifySink {
 public:
  explicit NotifyForwarder(IPropertyNotifySink* sink) : sink_(sink) {}
  void OnChanged(int32_t dispid) override { sink_->OnChanged(dispid); }

 private:
  ComPtr<IPropertyNotifySink> sink_;
};

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  // The point has a COM identity of its own: IUnknown here is the point and not the control. The
  // control's interfaces are reached through GetConnectionPointContainer.
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
// A host that holds nothing but a connection point therefore keeps the whole control alive, and
// with it the memory the point lives in.
STDMETHODIMP_(ULONG) ConnectionPoint::AddRef() { return owner_->AddRef(); }
STDMETHODIMP_(ULONG) ConnectionPoint::Release() { return owner_->Release(); }

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (out == nullptr) return E_POINTER;
  return owner_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(out));
}

// Wraps the host's sink in a forwarder, registers that with the portable control and records the
// sink for EnumConnections. The control's id doubles as the cookie, so Unadvise needs no
// translation.
STDMETHODIMP ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  QV_COM_TRY
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (sink == nullptr) return E_POINTER;
  uint32_t id = 0;
  if (events_) {
    // Both queries fill the same IDispatch pointer, because events are sent through
    // IDispatch::Invoke in either case.
    ComPtr<IDispatch> dispatch;
    // The event interface itself, or any IDispatch (script hosts' sinks answer only that).
    if (FAILED(sink->QueryInterface(iid_, dispatch.PutVoid())) &&
        FAILED(sink->QueryInterface(IID_IDispatch, dispatch.PutVoid()))) {
      return CONNECT_E_CANNOTCONNECT;
    }
    id = owner_->base().AdviseEvents(std::make_shared<EventForwarder>(owner_, dispatch.Get()));
  } else {
    ComPtr<IPropertyNotifySink> notify;
    if (FAILED(sink->QueryInterface(IID_IPropertyNotifySink, notify.PutVoid()))) {
      return CONNECT_E_CANNOTCONNECT;
    }
    id = owner_->base().AdvisePropertyNotify(std::make_shared<NotifyForwarder>(notify.Get()));
  }
  // Zero means that the control refused the sink; the caller's cookie has been set to 0 already.
  if (id == 0) return E_FAIL;
  // Keeps the pointer the host passed in, not the interface queried from it, so an enumeration
  // returns what was advised.
  connections_.push_back(Connection{id, ComPtr<IUnknown>(sink)});
  *cookie = id;
  return S_OK;
  QV_COM_CATCH
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD cookie) {
  QV_COM_TRY
  const bool removed = events_ ? owner_->base().UnadviseEvents(cookie)
                               : owner_->base().UnadvisePropertyNotify(cookie);
  // The portable control decides whether the cookie is known; the local list is changed only after
  // it has agreed.
  if (!removed) return CONNECT_E_NOCONNECTION;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->cookie == cookie) {
      // Releases the sink recorded by Advise. The loop must end here, since erase invalidates the
      // iterator.
      connections_.erase(it);
      break;
    }
  }
  return S_OK;
  QV_COM_CATCH
}

}  // namespace

HRESULT CreateControlObject(const ControlClass& cls, REFIID iid, void** out) {
  QV_COM_TRY
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::shared_ptr<AutomationControl> control = CreateControlByProgId(cls.desc->prog_id);
  if (!control) return E_FAIL;
  // If the constructor throws, new frees the memory and the catch below turns the exception into
  // an HRESULT.
  auto* object = new ControlObject(cls, std::move(control));
  const HRESULT hr = object->QueryInterface(iid, out);
  // Gives up the creator's reference. After a successful query the count goes 1, 2, 1 and the
  // caller owns the object; after a failed one it goes from 1 to 0 and the object is deleted.
  object->Release();
  return hr;
  QV_COM_CATCH
}

}  // namespace win
}  // namespace qvmail
