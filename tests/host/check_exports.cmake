# Checks Tevano.exe with the cross toolchain's objdump: a Windows GUI program whose export table
# holds exactly the four Firebase plug-in registration functions.
#   cmake -DOBJDUMP=... -DPROGRAM=.../Tevano.exe -P check_exports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${PROGRAM}")
endif()

if(NOT headers MATCHES "Subsystem[ \t]+00000002")
  message(FATAL_ERROR "Tevano.exe is not a Windows GUI program")
endif()

string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${headers}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_]*" names "${table}")
list(TRANSFORM names REPLACE "^\\[ *[0-9]+\\] " "")
list(SORT names)
set(expected
  CloudFirestorePluginCApiRegisterWithRegistrar
  FirebaseAuthPluginCApiRegisterWithRegistrar
  FirebaseCorePluginCApiRegisterWithRegistrar
  FirebaseDatabasePluginCApiRegisterWithRegistrar)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "Tevano.exe exports [${names}], expected [${expected}]")
endif()
message(STATUS "Tevano.exe exports: ${names}")
