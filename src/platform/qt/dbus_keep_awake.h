#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/keep_awake.h"

namespace tevano {

// The session offers no way to hold the PC awake, or refused.
class KeepAwakeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// KeepAwake through the session's inhibit interface on D-Bus (org.freedesktop.ScreenSaver,
// which keeps both the display and idle sleep off while a cookie is held). A session without
// the bus or the interface fails each call, and so does one whose bus has not answered within
// 3 s: such a bus is never handed to Qt's D-Bus (see DBusBusProbe). A disable that comes while
// the enable is still on its way gives the cookie back as soon as it arrives.
class DBusKeepAwake final : public KeepAwake {
 public:
  // An empty address: the session bus.
  explicit DBusKeepAwake(std::string busAddress = "");
  ~DBusKeepAwake() override;

  Task<void> enable() override;
  Task<void> disable() override;

  bool isHeld() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tevano
