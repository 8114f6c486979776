/*
 * Small process helpers for the host's start-up: a console for debugging, and the command line as
 * UTF-8 text.
 */
#include "utils.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>

#include "tevano/engine/view_controller.h"

namespace tevano::host {

void AttachDebugConsole() {
  if (!AllocConsole()) return;
  FILE* stream = nullptr;
  freopen_s(&stream, "CONOUT$", "w", stdout);
  // If standard error cannot be reopened on the console, descriptor 2 is made a copy of standard
  // output's.
  if (freopen_s(&stream, "CONOUT$", "w", stderr) != 0) {
    _dup2(_fileno(stdout), 2);
  }
  std::ios::sync_with_stdio();
  engine::ResyncOutputStreams();
}

std::vector<std::string> CollectCommandLineArguments() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return {};
  std::vector<std::string> result;
  // The first one is the program path.
  for (int i = 1; i < count; ++i) result.push_back(Utf8FromWide(arguments[i]));
  // CommandLineToArgvW allocates the array as one block, which is released with LocalFree.
  LocalFree(arguments);
  return result;
}

std::string Utf8FromWide(const wchar_t* text) {
  if (text == nullptr) return {};
  // With -1 the size includes the terminator; invalid UTF-16 makes the query fail.
  int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr) -
      1;
  // For L"é" the query gives 3, so the size is 2. An empty text gives 0 and comes back empty, as
  // does a failed query, since 0 minus 1 is negative.
  if (size <= 0) return {};
  std::string result(static_cast<size_t>(size), '\0');
  int written =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(wcslen(text)),
                          result.data(), size, nullptr, nullptr);
  if (written == 0) return {};
  return result;
}

}  // namespace tevano::host
