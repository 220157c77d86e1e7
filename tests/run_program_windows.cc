// Running programs and other Windows parts of the test helpers.
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace xrit::testing {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// One argument as the C runtime splits a command line: quoted, with the
// backslashes before a quote doubled.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

// Everything that comes through the read end of a pipe, until its writers close it.
std::string readAll(HANDLE readEnd) {
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  return text;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& directory) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("CreatePipe");
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) throw std::runtime_error("CreatePipe");
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  std::wstring commandLine = quoted(widen(program));
  for (const std::string& arg : args) commandLine += L" " + quoted(widen(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  std::wstring folder = widen(directory);
  // Under load, Wine now and then fails to bring up a new process (seen as
  // ERROR_INTERNAL_ERROR); the child never reached its main then, so starting
  // it again is safe. A program that is missing or not runnable is reported
  // at once.
  bool started = false;
  DWORD error = 0;
  for (int attempt = 1; attempt <= 5 && !started; ++attempt) {
    started =
        CreateProcessW(widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                       nullptr, directory.empty() ? nullptr : folder.c_str(), &startup, &process);
    if (started) break;
    error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_ACCESS_DENIED || error == ERROR_BAD_EXE_FORMAT ||
        error == ERROR_INVALID_PARAMETER || error == ERROR_DIRECTORY)
      break;
    std::fprintf(stderr, "[  RETRY   ] Wine could not start %s (error %lu, attempt %d)\n",
                 program.c_str(), static_cast<unsigned long>(error), attempt);
    Sleep(static_cast<DWORD>(100 * attempt));
  }
  if (!started) {
    for (HANDLE end : {readEnd, writeEnd, errRead, errWrite}) CloseHandle(end);
    RunResult failed;
    failed.out = "CreateProcessW failed: error " + std::to_string(error);
    failed.status = 127;
    return failed;
  }
  CloseHandle(writeEnd);
  CloseHandle(errWrite);
  RunResult result;
  // Both streams at once: a program blocked on a full standard error would
  // never close its standard output.
  std::thread errors([&] { result.err = readAll(errRead); });
  result.out = readAll(readEnd);
  errors.join();
  CloseHandle(readEnd);
  CloseHandle(errRead);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  result.status = static_cast<int>(code & 0xFF);  // as a shell shows it: -7 is 249
  return result;
}

std::string selfPath() {
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return std::filesystem::path(path).string();
}

int permissionBits(const std::string&) { return -1; }

void setPermissionBits(const std::string& path, int bits) {
  std::filesystem::perms perms = std::filesystem::perms::owner_read;
  if (bits & 0200) perms |= std::filesystem::perms::owner_write;
  std::filesystem::permissions(path, perms);
}

bool runningAsRoot() { return false; }

}  // namespace xrit::testing
