// The Windows variant of console.h.
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "utils/common/os/console.h"
#include "utils/common/os/signals.h"
#include "utils/common/os/windows/calls.h"

namespace xrit {

// A closed standard handle is a null handle, and no file the run opens ever
// takes its place.
void openStandardDescriptors() {}

void prepareStandardOutput() {
  // Messages are bytes: "\r\n" must not become "\r\r\n". The programs' own
  // lines take their line end from kLineEnd, on both streams.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Both programs call this first: from here on a console event ends the
  // run as a failure, before any file exists as after.
  ensureSignalHandlers();
}

// Each stream opened on the file for appending, in binary, so that a write
// goes to the file's end whoever else appends to it. The file is opened once
// first, so that one that cannot be leaves both streams as they were, for
// the reason to be told.
bool appendStandardStreamsTo(const std::string& path, SystemError* error) {
  const std::wstring wide = widePath(path);
  FILE* trial = _wfopen(wide.c_str(), L"ab");
  if (trial == nullptr) {
    noteSystemError(error);
    return false;
  }
  if (std::fclose(trial) != 0) {
    noteSystemError(error);
    return false;
  }
  const std::pair<FILE*, DWORD> streams[] = {{stdout, STD_OUTPUT_HANDLE},
                                             {stderr, STD_ERROR_HANDLE}};
  for (const auto& [stream, which] : streams) {
    if (_wfreopen(wide.c_str(), L"ab", stream) == nullptr) {
      noteSystemError(error);
      return false;
    }
    // The system's handle too, which tells a console from a file: a
    // console the program was started with is no longer written.
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (handle == INVALID_HANDLE_VALUE || !SetStdHandle(which, handle)) {
      noteSystemError(error);
      return false;
    }
  }
  return true;
}

// The C runtime's argv holds the command line in the ANSI code page, which
// is UTF-8 only where the manifest's setting is heeded (Windows 10 1903 on):
// a name outside that code page arrives with "?" in it. The system's own
// UTF-16 command line holds every name.
ProgramArguments::ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr && count >= 1) {
    for (int i = 0; i < count; ++i) texts_.push_back(narrow(wide[i]));
  } else {
    for (int i = 0; i < argc; ++i) texts_.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  if (wide != nullptr) LocalFree(wide);
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

namespace {

// One of the standard streams. A console is written through WriteConsoleW,
// which shows every character whatever the console's code page; a file or a
// pipe gets the UTF-8 bytes themselves, through the C runtime's buffer.
class StandardStream {
 public:
  StandardStream(DWORD which, FILE* stream) : which_(which), stream_(stream) {}

  void write(std::string_view text) {
    if (!isConsole()) {
      if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) failed_ = true;
      return;
    }
    // Whatever went into the C runtime's buffer before goes out first.
    if (std::fflush(stream_) != 0) failed_ = true;
    pending_.append(text);
    // A UTF-8 sequence cut at the end of `text` waits for its other bytes.
    auto byteAt = [this](size_t at) { return static_cast<unsigned char>(pending_[at]); };
    size_t whole = pending_.size();
    size_t start = whole;  // where the last sequence starts
    while (start > 0 && whole - start < 3 && (byteAt(start - 1) & 0xC0) == 0x80) --start;
    if (start > 0) {
      unsigned char first = byteAt(start - 1);
      size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
      if (whole - (start - 1) < length) whole = start - 1;
    }
    writeConsole(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
  }

  bool finish() {
    if (isConsole()) {
      writeConsole(pending_);  // a cut sequence shows as a replacement character
      pending_.clear();
    }
    if (std::fflush(stream_) != 0 || std::ferror(stream_) != 0) failed_ = true;
    return !failed_;
  }

 private:
  bool isConsole() {
    if (!checked_) {
      DWORD mode = 0;
      console_ = GetConsoleMode(GetStdHandle(which_), &mode) != 0;
      checked_ = true;
    }
    return console_;
  }

  void writeConsole(std::string_view text) {
    if (text.empty()) return;
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
      failed_ = true;
      return;
    }
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    HANDLE console = GetStdHandle(which_);
    for (size_t done = 0; done < wide.size();) {
      DWORD want = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
      DWORD wrote = 0;
      if (!WriteConsoleW(console, wide.data() + done, want, &wrote, nullptr) || wrote == 0) {
        failed_ = true;
        return;
      }
      done += wrote;
    }
  }

  DWORD which_;
  FILE* stream_;
  bool checked_ = false;
  bool console_ = false;
  bool failed_ = false;
  std::string pending_;  // the start of a UTF-8 sequence not yet shown
};

StandardStream& standardOutput() {
  static StandardStream stream(STD_OUTPUT_HANDLE, stdout);
  return stream;
}

}  // namespace

void printOut(std::string_view text) { standardOutput().write(text); }

bool finishStandardOutput() { return standardOutput().finish(); }

void printErr(std::string_view text) {
  static StandardStream stream(STD_ERROR_HANDLE, stderr);
  stream.write(text);
  static_cast<void>(stream.finish());
}

bool standardErrorIsTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// ---- Standard streams

bool standardStreamsShareOutput() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || err == nullptr ||
      err == INVALID_HANDLE_VALUE) {
    return false;
  }
  if (out == err) return true;
  // A process has one console: two console handles show on it both.
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode) != 0 && GetConsoleMode(err, &mode) != 0) return true;
  // Two handles of one pipe or file, as `2>&1` makes them (Windows 10 on).
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  if (HMODULE kernel = GetModuleHandleW(L"kernelbase.dll")) {
    auto compare = reinterpret_cast<Compare>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "CompareObjectHandles")));
    if (compare != nullptr && compare(out, err) != 0) return true;
  }
  // One file opened twice.
  BY_HANDLE_FILE_INFORMATION a, b;
  if (GetFileInformationByHandle(out, &a) == 0 || GetFileInformationByHandle(err, &b) == 0) {
    return false;
  }
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace xrit
