# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads variant).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TEVANO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TEVANO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TEVANO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TEVANO_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${TEVANO_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${TEVANO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run under Wine (scripts/with-wine prepares the prefix and the display).
find_program(TEVANO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TEVANO_WINE NAMES wine64 wine)
if(TEVANO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TEVANO_WINE})
endif()
