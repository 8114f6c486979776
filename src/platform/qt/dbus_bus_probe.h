#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tevano {

// Whether a D-Bus server answers, asked on plain sockets within a deadline.
//
// libdbus waits without any bound for a bus that takes the connection and then says nothing
// (its sign-in has no time-out), and Qt makes every connection on its one D-Bus thread, which
// the program's exit waits for: one such bus holds every later D-Bus user of the process, Qt's
// own included, and the exit, for ever. So a bus is handed to Qt only once it has answered here.
struct DBusBusProbe {
  enum class Outcome {
    answers,     // it signed us in and answered the bus's greeting (or refused us: that is an
                 // answer too, and libdbus may try another way)
    silent,      // it took the connection and said nothing by the deadline
    unreachable, // nothing listens there
    unknown,     // an address this probe cannot ask (not a Unix socket): Qt's to try
  };

  // The session bus's address as libdbus finds it: DBUS_SESSION_BUS_ADDRESS, else the
  // user's bus socket in XDG_RUNTIME_DIR when there is one; nothing when neither is there.
  static std::optional<std::string> sessionAddress();

  // Tries each Unix-socket entry of the address list in turn, as libdbus would, until one
  // answers; the deadline bounds the whole.
  static Outcome ask(const std::string& address, std::chrono::milliseconds deadline);
};

}  // namespace tevano
