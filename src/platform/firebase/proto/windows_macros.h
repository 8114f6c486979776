#pragma once

// Windows' headers define IN and OUT as empty macros, which the Firestore messages use as the
// names of enum values. Taken in before everything else, so a later <windows.h> changes nothing.
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#undef IN
#undef OUT
#endif
