# Settings of the Windows cross build: the host program, the engine's test libraries and
# their tests.

enable_language(RC)

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                        WINVER=0x0A00)

# Programs and DLLs side by side, as installed, so Wine finds every DLL next to the program.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# The compiler's runtime (libgcc, libstdc++, winpthread) is linked in, so no mingw DLLs ship.
add_link_options(-static)

