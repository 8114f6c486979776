# Settings of the Windows cross build on the cross SDK (scripts/windows-sdk, unpacked in
# /opt/tevano-windows-sdk): Qt from its prefix, gRPC and its dependencies from prefix-grpc.

enable_language(RC)

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                        WINVER=0x0A00)

# Programs and DLLs side by side, as installed, so Wine finds every DLL next to the program.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Every module of the app shares the compiler's runtime DLLs with the SDK's Qt: the engine's
# client API hands standard-library objects across the program's and the engine's boundary.
set(TEVANO_MINGW_RUNTIME_DLLS
    /usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgcc_s_seh-1.dll
    /usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++-6.dll
    /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll)
foreach(dll ${TEVANO_MINGW_RUNTIME_DLLS})
  if(NOT EXISTS ${dll})
    message(FATAL_ERROR "The mingw-w64 runtime DLL ${dll} is missing (g++-mingw-w64-x86-64-posix)")
  endif()
  file(COPY ${dll} DESTINATION ${CMAKE_BINARY_DIR}/bin)
endforeach()

# Test executables run under Wine (scripts/with-wine prepares the prefix and the display).
find_program(TEVANO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TEVANO_WINE NAMES wine64 wine)
if(TEVANO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TEVANO_WINE})
endif()

# GoogleTest from the sources Debian ships, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# nlohmann-json is headers only: Debian's copy, seen through a folder of its own so that no
# other header of the build machine's /usr/include reaches the cross compiler.
set(TEVANO_JSON_INCLUDE ${CMAKE_BINARY_DIR}/third_party/nlohmann-json/include)
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann-json3-dev is missing")
endif()
file(MAKE_DIRECTORY ${TEVANO_JSON_INCLUDE})
file(CREATE_LINK /usr/include/nlohmann ${TEVANO_JSON_INCLUDE}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${TEVANO_JSON_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# zlib and brotli's decoder, static, from the SDK.
find_library(TEVANO_ZLIB_STATIC NAMES zlibstatic libzlibstatic REQUIRED)
find_path(TEVANO_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${TEVANO_ZLIB_STATIC}
                      INTERFACE_INCLUDE_DIRECTORIES ${TEVANO_ZLIB_INCLUDE})
find_library(TEVANO_BROTLIDEC NAMES brotlidec-static REQUIRED)
find_library(TEVANO_BROTLIENC NAMES brotlienc-static REQUIRED)
find_library(TEVANO_BROTLICOMMON NAMES brotlicommon-static REQUIRED)
find_path(TEVANO_BROTLI_INCLUDE brotli/decode.h REQUIRED)
add_library(tevano_brotlicommon STATIC IMPORTED)
set_target_properties(tevano_brotlicommon PROPERTIES IMPORTED_LOCATION ${TEVANO_BROTLICOMMON})
foreach(part dec enc)
  string(TOUPPER ${part} upper)
  add_library(tevano_brotli${part} STATIC IMPORTED)
  set_target_properties(tevano_brotli${part} PROPERTIES IMPORTED_LOCATION ${TEVANO_BROTLI${upper}}
                        INTERFACE_INCLUDE_DIRECTORIES ${TEVANO_BROTLI_INCLUDE}
                        INTERFACE_LINK_LIBRARIES tevano_brotlicommon)
endforeach()
add_library(PkgConfig::BROTLIDEC ALIAS tevano_brotlidec)
add_library(PkgConfig::BROTLIENC ALIAS tevano_brotlienc)

# gRPC and protobuf, static, in the order their packages need.
find_package(absl CONFIG REQUIRED)
find_package(protobuf CONFIG REQUIRED)
find_package(gRPC CONFIG REQUIRED)
add_library(tevano_grpcpp INTERFACE)
target_link_libraries(tevano_grpcpp INTERFACE gRPC::grpc++ protobuf::libprotobuf)
add_library(PkgConfig::GRPCPP ALIAS tevano_grpcpp)
