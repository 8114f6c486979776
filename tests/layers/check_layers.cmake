# Fails when the foundation or the app logic reaches past the platform interfaces: a file under
# src/base, or under src/app outside app/view and app/main, that includes a Qt, gRPC or Win32
# header or a real facility (src/platform/qt, src/platform/win, src/platform/firebase).
#   cmake -DSOURCE_DIR=<repository>/src -P check_layers.cmake

file(GLOB_RECURSE candidates RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/base/*.h ${SOURCE_DIR}/base/*.cpp ${SOURCE_DIR}/app/*.h ${SOURCE_DIR}/app/*.cpp)
set(forbidden
    "^[ \t]*#[ \t]*include[ \t]*<Q[A-Za-z]*(/[^>]*)?>"
    "^[ \t]*#[ \t]*include[ \t]*<(grpc|grpcpp|grpc\\+\\+|google/protobuf)/"
    "^[ \t]*#[ \t]*include[ \t]*<(windows|winsock2|ws2tcpip|shellapi|shlobj|objbase|dwmapi|winreg|winuser|powrprof)\\.h>"
    "^[ \t]*#[ \t]*include[ \t]*\"platform/(qt|win|firebase)/")
set(violations "")
foreach(file ${candidates})
  if(file MATCHES "^app/(view|main)(/|\\.|_)")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    foreach(pattern ${forbidden})
      if(line MATCHES "${pattern}")
        string(APPEND violations "  src/${file}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
list(LENGTH candidates count)
if(violations)
  message(FATAL_ERROR "App code includes what only the view, main or the platform may:\n${violations}")
endif()
message(STATUS "${count} files of src/base and src/app hold to their layer")
