// The control base that both mail controls derive from: connected event sinks and FireEvent,
// the modified flag, property-change notification, the ambient user mode, the extent and the
// reset and persistence entry points.
#ifndef QVMAIL_FRAMEWORK_CONTROL_BASE_H_
#define QVMAIL_FRAMEWORK_CONTROL_BASE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "framework/prop_exchange.h"
#include "framework/value.h"

namespace qvmail {

// Receives the events of a control. Called synchronously on the thread that fired the event.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void OnEvent(int32_t dispid, const std::vector<Value>& args) = 0;
};

// Receives property-change notifications (the container's IPropertyNotifySink).
class PropertyNotifySink {
 public:
  virtual ~PropertyNotifySink() = default;
  virtual void OnChanged(int32_t dispid) = 0;
};

class ControlBase {
 public:
  ControlBase() = default;
  virtual ~ControlBase() = default;
  ControlBase(const ControlBase&) = delete;
  ControlBase& operator=(const ControlBase&) = delete;

  // Connects a sink; returns a cookie (never 0) for Unadvise, or 0 for a null sink. The control
  // holds a reference to the sink until it is disconnected or the control is destroyed.
  uint32_t AdviseEvents(std::shared_ptr<EventSink> sink);
  bool UnadviseEvents(uint32_t cookie);
  uint32_t AdvisePropertyNotify(std::shared_ptr<PropertyNotifySink> sink);
  bool UnadvisePropertyNotify(uint32_t cookie);

  // Calls every connected event sink in connection order, synchronously, and returns when the
  // last has returned. Sinks connected or disconnected by a handler take effect from the next
  // event on. With no sink connected nothing happens. An exception thrown by a handler is
  // swallowed and the next sink is called. A handler may release the control itself.
  void FireEvent(int32_t dispid, const std::vector<Value>& args = {});
  // True while an event sink is connected: an event whose arguments are costly to make (a copy
  // of received text) need not make them for nobody.
  bool HasEventSinks() const { return !event_sinks_.empty(); }

  void SetModifiedFlag(bool modified = true) { modified_ = modified; }
  bool IsModified() const { return modified_; }

  // Tells every property-change sink that property `dispid` changed.
  void BoundPropertyChanged(int32_t dispid);

  // True in run mode, false in design mode. Without a source the control is in run mode.
  bool AmbientUserMode() const { return ambient_user_mode_ ? ambient_user_mode_() : true; }
  void SetAmbientUserModeSource(std::function<bool()> source) {
    ambient_user_mode_ = std::move(source);
  }

  // The control's extent in HIMETRIC units, exchanged by the base exchange.
  int32_t extent_cx() const { return extent_cx_; }
  int32_t extent_cy() const { return extent_cy_; }
  void set_extent(int32_t cx, int32_t cy) { extent_cx_ = cx, extent_cy_ = cy; }

  // The control's whole property exchange. Subclasses exchange the version, call
  // ExchangeBase, then their own properties.
  virtual void DoPropExchange(PropExchange& px) = 0;

  // Resets every property with a default to it (the exchange in reset mode). Subclasses that
  // override call the base first.
  virtual void OnResetState();

  // Saves into / loads from a store through DoPropExchange. Loading clears the modified flag;
  // saving with `clear_dirty` clears it too.
  void Save(PropertyStore& store, bool clear_dirty = true);
  void Load(PropertyStore& store);

 protected:
  // The write of a read/write property: stores the value, marks the control modified, then
  // tells the property-change sinks that property `dispid` changed.
  template <class T>
  void StoreProperty(T& member, const T& value, int32_t dispid) {
    member = value;
    SetModifiedFlag();
    BoundPropertyChanged(dispid);
  }

  // The framework's own exchange for the base: the extent, as "_ExtentX" and "_ExtentY".
  void ExchangeBase(PropExchange& px);

 private:
  template <class Sink>
  struct Connected {
    uint32_t cookie;
    std::shared_ptr<Sink> sink;
  };
  uint32_t NextCookie();

  std::vector<Connected<EventSink>> event_sinks_;
  std::vector<Connected<PropertyNotifySink>> notify_sinks_;
  uint32_t next_cookie_ = 1;
  bool modified_ = false;
  std::function<bool()> ambient_user_mode_;
  int32_t extent_cx_ = 847;  // 32 x 30 pixels at 96 pixels per inch
  int32_t extent_cy_ = 794;
};

}  // namespace qvmail

#endif  // QVMAIL_FRAMEWORK_CONTROL_BASE_H_
