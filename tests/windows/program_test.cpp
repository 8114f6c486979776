// The deployed Tevano.exe over the real Qt Quick engine, started as a child process: its main
// window as the user gets it (title, place and size), shown only once the engine has drawn its
// first frame, the command line handed to the engine as UTF-8 texts, and a clean end when the
// window is closed. The engine's trace (TEVANO_ENGINE_TRACE) goes to a file.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What the child has written so far (it keeps the file open).
std::string readFile(const std::wstring& path) {
  std::string text;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
  CloseHandle(file);
  return text;
}

struct Found {
  DWORD processId;
  HWND window = nullptr;
};

// The process's top-level window of the host's class (the engine's own windows are children or
// belong to other classes).
HWND mainWindowOf(DWORD processId) {
  Found found{processId};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto* wanted = reinterpret_cast<Found*>(parameter);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t className[128] = {};
        GetClassNameW(window, className, 128);
        if (owner == wanted->processId && GetParent(window) == nullptr &&
            std::wstring(className) == L"RUNNER_WIN32_WINDOW") {
          wanted->window = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.window;
}

class Child {
 public:
  Child(const std::wstring& program, const std::wstring& arguments, const std::wstring& trace) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    traceFile_ = CreateFileW(trace.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = traceFile_;
    startup.hStdError = traceFile_;
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    // The program's own folder, as the Start-menu entry starts it.
    const std::wstring folder = program.substr(0, program.find_last_of(L'\\'));
    started_ = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                              CREATE_NO_WINDOW, nullptr, folder.c_str(), &startup, &process_);
  }
  ~Child() {
    if (started_) {
      if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_.hProcess, 99);
        WaitForSingleObject(process_.hProcess, 5000);
      }
      CloseHandle(process_.hThread);
      CloseHandle(process_.hProcess);
    }
    if (traceFile_ != INVALID_HANDLE_VALUE) CloseHandle(traceFile_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return started_ != FALSE; }
  DWORD id() const { return process_.dwProcessId; }
  // The exit code, or STILL_ACTIVE when it has not ended within the time.
  DWORD waitForExit(std::chrono::milliseconds within) {
    WaitForSingleObject(process_.hProcess, static_cast<DWORD>(within.count()));
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  HANDLE traceFile_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process_{};
  BOOL started_ = FALSE;
};

// The deployed app in dist/, beside the bin/ folder of this test.
std::wstring programPath() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder(self);
  folder = folder.substr(0, folder.find_last_of(L'\\'));
  folder = folder.substr(0, folder.find_last_of(L'\\'));
  return folder + L"\\dist\\Tevano.exe";
}

std::wstring tracePath(const wchar_t* name) {
  wchar_t directory[MAX_PATH];
  GetTempPathW(MAX_PATH, directory);
  return std::wstring(directory) + name;
}

TEST(ProgramTest, OpensTheMainWindowAfterTheFirstFrameWithTheArgumentsAndEndsWithZero) {
  SetEnvironmentVariableW(L"TEVANO_ENGINE_TRACE", L"1");
  const std::wstring trace = tracePath(L"tevano_program_trace.txt");
  Child child(programPath(), L"alpha \"beta gamma\" \u015Eube", trace);
  ASSERT_TRUE(child.started()) << "Tevano.exe did not start: " << GetLastError();

  // Found hidden first; once it shows, the engine must already have said it drew a frame (the
  // trace is read after the window was seen visible).
  HWND window = nullptr;
  bool shown = false;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    if (!window) window = mainWindowOf(child.id());
    if (window && IsWindowVisible(window)) {
      shown = true;
      EXPECT_NE(readFile(trace).find("Engine: frame"), std::string::npos)
          << "shown before the first frame; the trace:\n"
          << readFile(trace);
      break;
    }
    ASSERT_EQ(child.waitForExit(0ms), STILL_ACTIVE) << readFile(trace);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(shown) << "no main window shown; the trace:\n" << readFile(trace);

  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  EXPECT_EQ(std::wstring(title), L"Tevano");
  EXPECT_FALSE(IsIconic(window));
  EXPECT_FALSE(IsZoomed(window));
  // Logical pixels at 96 DPI, scaled to the monitor's.
  const UINT dpi = GetDpiForWindow(window);
  RECT frame{};
  GetWindowRect(window, &frame);
  EXPECT_EQ(frame.left, MulDiv(10, static_cast<int>(dpi), 96));
  EXPECT_EQ(frame.top, MulDiv(10, static_cast<int>(dpi), 96));
  EXPECT_EQ(frame.right - frame.left, MulDiv(1280, static_cast<int>(dpi), 96));
  EXPECT_EQ(frame.bottom - frame.top, MulDiv(720, static_cast<int>(dpi), 96));

  // Each argument one UTF-8 text, split by the Windows rules.
  EXPECT_NE(readFile(trace).find("Engine: arguments <alpha> <beta gamma> <\xC5\x9E" "ube>"),
            std::string::npos)
      << readFile(trace);

  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(child.waitForExit(30s), 0u) << readFile(trace);
  SetEnvironmentVariableW(L"TEVANO_ENGINE_TRACE", nullptr);
}

}  // namespace
