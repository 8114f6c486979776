#pragma once

#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "test_engine_control.h"

namespace tevano::host::testing {

// Dispatches the thread's messages until done() holds or the time is up. WM_QUIT is counted
// in quitMessages instead of ending anything.
inline bool PumpUntil(const std::function<bool()>& done, int* quitMessages = nullptr,
                      DWORD timeoutMs = 5000) {
  DWORD start = GetTickCount();
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        if (quitMessages != nullptr) ++*quitMessages;
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (done()) return true;
    if (GetTickCount() - start > timeoutMs) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

// Dispatches what is queued now.
inline int PumpPending() {
  int quits = 0;
  PumpUntil([] { return true; }, &quits);
  return quits;
}

// The journal entries after the last entry equal to marker (all of them without one), that
// start with one of the prefixes.
inline std::vector<std::string> JournalAfter(const std::string& marker,
                                             const std::vector<std::string>& prefixes) {
  std::vector<std::string> journal = engine::testing::Journal();
  auto from = std::find(journal.rbegin(), journal.rend(), marker);
  std::vector<std::string> result;
  for (auto it = from.base(); it != journal.end(); ++it) {
    for (const auto& prefix : prefixes) {
      if (it->rfind(prefix, 0) == 0) {
        result.push_back(*it);
        break;
      }
    }
  }
  return result;
}

inline std::string OfferOf(UINT message) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "offer 0x%04X", message);
  return buffer;
}

inline std::wstring ExecutableDirectory() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path, length);
  return text.substr(0, text.find_last_of(L"\\/"));
}

inline RECT WindowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

// The view's rectangle in its parent's client coordinates.
inline RECT ChildRect(HWND child) {
  RECT rect = WindowRect(child);
  MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

inline bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace tevano::host::testing
