#pragma once

namespace tevano {

// Keeps the PC and its display from going to sleep while on (SetThreadExecutionState), for the
// calling thread: call it from the thread that runs the app's loop. Returns whether Windows took
// the request.
bool holdSystemAwake(bool on);

}  // namespace tevano
