#pragma once

#include <exception>
#include <optional>
#include <string>

#include "base/async/settle.h"
#include "base/async/task.h"
#include "base/time/date_time.h"

// Helpers shared by the engine's units.
namespace tevano::player_vm_detail {

// The loop's clock as a local date-time: the schedule clock less the network's offset.
DateTime pcNow();

// Ends a wait that several events may end; the first one counts.
inline void fire(const Completer<void>& signal) {
  if (!signal.isCompleted()) signal.complete();
}

// Holds back the completions of a play until it takes effect; one that came earlier is
// reported when the gate opens.
class CompletionGate {
 public:
  // True: pass the completion on now.
  bool arrive() {
    if (open_) return true;
    early_ = true;
    return false;
  }
  // True: a completion came before.
  bool open() {
    open_ = true;
    return early_;
  }

 private:
  bool open_ = false;
  bool early_ = false;
};

// The backend's failure, when it is one: its message and its not-found flag.
struct SourceFailure {
  std::string message;
  bool notFound;
};
std::optional<SourceFailure> sourceFailure(std::exception_ptr failure);

// A failure's text for the user and the log: a backend failure's message, else what() says.
std::string failureText(std::exception_ptr failure);
// What stands in for a stack trace: C++ failures carry none, so the failure's type.
std::string failureTrace(std::exception_ptr failure);

}  // namespace tevano::player_vm_detail
