// Tevano.exe as a whole, started as a child process with the test engine set up through the
// environment; the engine's journal file tells what happened inside.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host_test_support.h"

namespace tevano::host {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// Sets an environment variable for its lifetime and deletes it on destruction. Only the name
// pointer is kept, so the name must outlive the object, as the string literals passed here do.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const std::wstring& value) : name_(name) {
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnvironment() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

struct HostRun {
  // STILL_ACTIVE stays when the process never started, so an exit-code check fails in that case.
  DWORD exitCode = STILL_ACTIVE;
  std::vector<std::string> journal;
};

// A fixed file in the temp directory. The child is given this path through
// TEVANO_TEST_ENGINE_JOURNAL.
std::wstring JournalPath() {
  wchar_t directory[MAX_PATH];
  GetTempPathW(MAX_PATH, directory);
  return std::wstring(directory) + L"tevano_host_journal.txt";
}

// Starts Tevano.exe with the arguments (the text after the program path) and waits for it.
HostRun RunHost(const std::wstring& arguments, bool failView) {
  HostRun run;
  std::wstring journal = JournalPath();
  // Without this, a journal left by an earlier run would be read as this run's.
  DeleteFileW(journal.c_str());
  ScopedEnvironment journalFile(L"TEVANO_TEST_ENGINE_JOURNAL", journal);
  // The test engine closes the window after the first frame, so the host's message loop ends on
  // its own.
  ScopedEnvironment close(L"TEVANO_TEST_ENGINE_CLOSE_AFTER_FIRST_FRAME", L"1");
  ScopedEnvironment fail(L"TEVANO_TEST_ENGINE_FAIL_VIEW", failView ? L"1" : L"0");

  std::wstring program = testing::ExecutableDirectory() + L"\\Tevano.exe";
  // The program path is quoted and the caller's arguments, which begin with a space, are appended.
  // The child therefore sees exactly that text after its own path.
  std::wstring commandLine = L"\"" + program + L"\"" + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // commandLine.data() supplies the writable buffer CreateProcessW needs for its command line.
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    ADD_FAILURE() << "Tevano.exe did not start: " << GetLastError();
    return run;
  }
  // Waits sixty seconds at most. A hung child is terminated with exit code 99, so the exit-code
  // checks fail as well.
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "Tevano.exe did not end";
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, 5000);
  }
  GetExitCodeProcess(process.hProcess, &run.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  if (FILE* file = _wfopen(journal.c_str(), L"rb")) {
    std::string line;
    // The file is split at each newline, and bytes are kept as they are. UTF-8 arguments therefore
    // compare directly with the byte literals in the tests.
    for (int c; (c = std::fgetc(file)) != EOF;) {
      if (c == '\n') {
        run.journal.push_back(line);
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    std::fclose(file);
  }
  DeleteFileW(journal.c_str());
  return run;
}

// Keeps the entries that start with any of the prefixes, in journal order. The break adds each
// entry at most once.
std::vector<std::string> Only(const std::vector<std::string>& journal,
                              const std::vector<std::string>& prefixes) {
  std::vector<std::string> result;
  for (const auto& entry : journal) {
    for (const auto& prefix : prefixes) {
      if (entry.rfind(prefix, 0) == 0) {
        result.push_back(entry);
        break;
      }
    }
  }
  return result;
}

TEST(HostProgramTest, RunsTheAppUntilTheWindowIsClosedAndExitsWithZero) {
  HostRun run = RunHost(L"", false);
  EXPECT_EQ(run.exitCode, 0u);
  // Without arguments, only the project entry appears and there is no argument entry.
  EXPECT_THAT(Only(run.journal, {"project", "argument"}),
              ElementsAre("project assets=data\\app_assets icu=data\\icudtl.dat app=data\\app.so"));
  EXPECT_THAT(Only(run.journal, {"registrar"}).size(), 6u);
  // The run order is: message loop, hidden first frame, shown window, WM_CLOSE offer, then engine
  // and view teardown.
  EXPECT_THAT(Only(run.journal, {"message-loop", "frame", "after-frame", "offer 0x0010",
                                 "engine-destroyed", "view-destroyed"}),
              ElementsAre("message-loop", "frame visible=0", "after-frame visible=1 normal=1",
                          "offer 0x0010", "engine-destroyed view-alive=1 host-window-alive=1",
                          "view-destroyed"));
}

TEST(HostProgramTest, ExitsWithOneAndNoMessageLoopWhenTheEngineCannotMakeItsView) {
  HostRun run = RunHost(L"", true);
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_THAT(run.journal, Contains("view-failed"));
  EXPECT_THAT(run.journal, Not(Contains("message-loop")));
  // The failed view leaves no registrar and no frame entry in the journal.
  EXPECT_THAT(Only(run.journal, {"registrar", "frame"}), IsEmpty());
}

TEST(HostProgramTest, PassesTheCommandLineArgumentsAsUtf8) {
  struct Case {
    std::wstring arguments;
    std::vector<std::string> expected;
  };
  // A lone high surrogate, which has no UTF-8 form.
  const std::wstring lone(1, wchar_t(0xD800));
  // Quotes group "first arg", and \" inside quotes yields a quote. A non-ASCII letter arrives as
  // its two UTF-8 bytes, and the lone surrogate becomes an empty argument between a and b.
  const Case cases[] = {
      {L"", {}},
      {L" \"first arg\" second \"say \\\"hi\\\"\"",
       {"argument first arg", "argument second", "argument say \"hi\""}},
      {L" Ba\u015flat", {"argument Ba\xc5\x9flat"}},
      {L" a " + lone + L" b", {"argument a", "argument ", "argument b"}},
  };
  for (const Case& c : cases) {
    HostRun run = RunHost(c.arguments, false);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_THAT(Only(run.journal, {"argument"}), ElementsAreArray(c.expected));
  }
}

}  // namespace
}  // namespace tevano::host
