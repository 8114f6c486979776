#pragma once

#include <string>
#include <vector>

namespace tevano::host {

// Gives the process a new console and points standard output and error at it.
void AttachDebugConsole();

// The process's command-line arguments after the program path, as UTF-8. An argument that is
// not valid UTF-16 becomes an empty text in its place.
std::vector<std::string> CollectCommandLineArguments();

// UTF-8 of a UTF-16 text; empty for no text and for invalid UTF-16 such as a lone surrogate.
std::string Utf8FromWide(const wchar_t* text);

}  // namespace tevano::host
