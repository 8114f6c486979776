# The backend clients against scripted peers of the tests' own (a Listen server on gRPC, a
# realtime-database peer on a WebSocket): the rest of tests/platform/backend needs the local
# emulators, which a bash script starts on Linux only.
tevano_test_suite(tevano_platform_backend_fault_tests platform/backend
                  MAIN platform/backend/backend_test_main.cpp ONLY "_faults_test\\.cpp$"
                  LIBS tevano_platform_firebase tevano_platform_qt tevano_firestore_proto)
target_sources(tevano_platform_backend_fault_tests
               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/qt/qt_test_support.cpp)

# Our own MP3 player on the Windows audio output (the mixer's own format), on the MP3s the audio
# suite carries.
tevano_test_suite(tevano_platform_qt_media_tests platform/qt_media MAIN platform/qt/qt_test_main.cpp
                  ONLY "qt_mp3_audio_player_test\\.cpp$" LIBS tevano_platform_qt)
target_sources(tevano_platform_qt_media_tests
               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/qt/qt_test_support.cpp
                       $<TARGET_OBJECTS:tevano_test_audio_media>)
target_include_directories(tevano_platform_qt_media_tests
                           PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/qt)
set_target_properties(tevano_platform_qt_media_tests PROPERTIES AUTOMOC ON)

# The installed app end to end under Wine: the installer, Tevano.exe on the local backend, the
# uninstaller (node's test runner; the local backend runs here, outside Wine).
find_program(TEVANO_NODE node REQUIRED)
add_test(NAME windows.installed_app
         COMMAND ${TEVANO_NODE} --test --test-reporter=spec
                 ${CMAKE_CURRENT_SOURCE_DIR}/windows/installed_app.test.mjs)
set_tests_properties(windows.installed_app PROPERTIES
                     TIMEOUT 1200 RUN_SERIAL TRUE
                     ENVIRONMENT "TEVANO_SETUP=${CMAKE_BINARY_DIR}/Tevano-Setup-${PROJECT_VERSION}.exe;TEVANO_TEST_WORK_DIR=${CMAKE_BINARY_DIR}/tests/windows-installed")

# The deployed Tevano.exe over the real engine: its window, the first frame before it shows,
# the arguments, the exit code.
add_executable(tevano_windows_program_tests ${CMAKE_CURRENT_SOURCE_DIR}/windows/program_test.cpp)
target_link_libraries(tevano_windows_program_tests PRIVATE GTest::gtest_main)
tevano_warnings(tevano_windows_program_tests)
add_dependencies(tevano_windows_program_tests windows_installer)
add_test(NAME tevano_windows_program_tests COMMAND tevano_windows_program_tests --gtest_brief=0)
set_tests_properties(tevano_windows_program_tests PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)
