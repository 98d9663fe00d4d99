// A child program for the Windows process runner's tests, run as a list of steps:
//   out TEXT | err TEXT   writes TEXT to standard output or error ("\n", "\r", "\e" and "\\"
//                         stand for LF, CR, ESC and a backslash); nothing else is added
//   sleep MS              waits
//   args                  writes each later argument, as CommandLineToArgvW reads them, in
//                         brackets, as UTF-8, and ends
//   console               writes "console" when its standard error is a console, else "pipe"
//   spawn FILE            starts another test_child that sleeps for ten minutes, with the
//                         same output handles, and writes that child's process id to FILE
//   exit N                ends with status N
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <string>
#include <string_view>

#include "platform/utf16.hpp"

namespace {

using tess::platform::narrow;
using tess::platform::widen;

void write(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  FlushFileBuffers(h);
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 'e' ? '\x1b' : c;
  }
  return out;
}

int spawn_sleeper(const std::wstring& self, const std::string& pid_file) {
  std::wstring line = L"\"" + self + L"\" sleep 600000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return 3;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  std::string pid = std::to_string(info.dwProcessId);
  HANDLE f = CreateFileW(widen(pid_file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  WriteFile(f, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  CloseHandle(f);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 2;
  for (int i = 1; i < argc; ++i) {
    std::string step = narrow(argv[i]);
    if (step == "args") {
      std::string out;
      for (int k = i + 1; k < argc; ++k) out += "[" + narrow(argv[k]) + "]";
      write(STD_OUTPUT_HANDLE, out);
      return 0;
    }
    if (step == "console") {
      DWORD mode = 0;
      write(STD_OUTPUT_HANDLE,
            GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) ? "console" : "pipe");
      continue;
    }
    if (i + 1 >= argc) return 2;
    std::string value = narrow(argv[++i]);
    if (step == "out" || step == "err") {
      write(step == "out" ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, unescape(value));
    } else if (step == "sleep") {
      Sleep(static_cast<DWORD>(std::stoul(value)));
    } else if (step == "spawn") {
      if (int rc = spawn_sleeper(argv[0], value)) return rc;
    } else if (step == "exit") {
      return std::stoi(value);
    } else {
      return 2;
    }
  }
  return 0;
}
