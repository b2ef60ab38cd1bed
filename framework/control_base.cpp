#include "framework/control_base.h"

#include <algorithm>
#include <utility>

namespace qvmail {

namespace {

template <class List>
bool CookieInUse(const List& list, uint32_t cookie) {
  return std::any_of(list.begin(), list.end(),
                     [cookie](const auto& connected) { return connected.cookie == cookie; });
}

template <class List>
bool RemoveCookie(List& list, uint32_t cookie) {
  const auto it = std::find_if(list.begin(), list.end(), [cookie](const auto& connected) {
    return connected.cookie == cookie;
  });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

uint32_t ControlBase::NextCookie() {
  // Cookies are never 0 and never reused while their connection lives, even after the
  // counter wraps.
  for (;;) {
    const uint32_t cookie = next_cookie_++;
    if (cookie != 0 && !CookieInUse(event_sinks_, cookie) && !CookieInUse(notify_sinks_, cookie)) {
      return cookie;
    }
  }
}

uint32_t ControlBase::AdviseEvents(std::shared_ptr<EventSink> sink) {
  if (!sink) return 0;
  const uint32_t cookie = NextCookie();
  event_sinks_.push_back({cookie, std::move(sink)});
  return cookie;
}

bool ControlBase::UnadviseEvents(uint32_t cookie) { return RemoveCookie(event_sinks_, cookie); }

uint32_t ControlBase::AdvisePropertyNotify(std::shared_ptr<PropertyNotifySink> sink) {
  if (!sink) return 0;
  const uint32_t cookie = NextCookie();
  notify_sinks_.push_back({cookie, std::move(sink)});
  return cookie;
}

bool ControlBase::UnadvisePropertyNotify(uint32_t cookie) {
  return RemoveCookie(notify_sinks_, cookie);
}

void ControlBase::FireEvent(int32_t dispid, const std::vector<Value>& args) {
  if (event_sinks_.empty()) return;
  // The copy keeps every sink of this event alive and in place while handlers connect,
  // disconnect or release sinks, or release the control itself: nothing below touches *this.
  const std::vector<Connected<EventSink>> sinks = event_sinks_;
  const std::vector<Value> event_args = args;  // `args` may live in a sink a handler releases
  for (const auto& connected : sinks) {
    try {
      connected.sink->OnEvent(dispid, event_args);
    } catch (...) {
      // A host's handler failing must not stop the other sinks nor the control's method.
    }
  }
}

void ControlBase::BoundPropertyChanged(int32_t dispid) {
  if (notify_sinks_.empty()) return;
  const std::vector<Connected<PropertyNotifySink>> sinks = notify_sinks_;
  for (const auto& connected : sinks) {
    try {
      connected.sink->OnChanged(dispid);
    } catch (...) {
      // As for events: one failing container sink does not stop the others.
    }
  }
}

void ControlBase::OnResetState() {
  PropExchange px(PropExchange::Mode::kReset, nullptr);
  DoPropExchange(px);
}

void ControlBase::Save(PropertyStore& store, bool clear_dirty) {
  PropExchange px(PropExchange::Mode::kSave, &store);
  DoPropExchange(px);
  if (clear_dirty) modified_ = false;
}

void ControlBase::Load(PropertyStore& store) {
  PropExchange px(PropExchange::Mode::kLoad, &store);
  DoPropExchange(px);
  modified_ = false;
}

void ControlBase::ExchangeBase(PropExchange& px) {
  PX_Long(px, "_ExtentX", extent_cx_, 847);
  PX_Long(px, "_ExtentY", extent_cy_, 794);
}

}  // namespace qvmail
