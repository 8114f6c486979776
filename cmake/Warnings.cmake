# Warnings for the project's own targets: tevano_warnings(target)
function(tevano_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers)
  if(WIN32)
    # mingw-w64's GCC 12 reports these inside its own standard library at -O3 (char_traits,
    # variant), where nothing is wrong.
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-maybe-uninitialized)
  endif()
  if(TEVANO_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
