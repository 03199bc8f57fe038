#include "Process.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Handle.h"
#include "win32.h"

namespace {

// Quotes one argument the way CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& argument) {
  std::wstring result = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    result += c;
  }
  result.append(backslashes * 2, L'\\');
  return result + L"\"";
}

}  // namespace

std::vector<std::string> ProcessResult::lines_starting_with(const std::string& prefix) const {
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.starts_with(prefix)) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::filesystem::path binary_folder() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return std::filesystem::path(path).parent_path();
}

namespace {

// This process's environment block with `extra` entries added, replacing those of the same name.
std::wstring environment_block(const std::vector<std::wstring>& extra) {
  const auto name_of = [](const std::wstring& entry) { return entry.substr(0, entry.find(L'=', 1)); };
  std::wstring block;
  wchar_t* const strings = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text = entry;
    if (std::none_of(extra.begin(), extra.end(), [&](const std::wstring& e) { return name_of(e) == name_of(text); })) {
      block += text + L'\0';
    }
  }
  ::FreeEnvironmentStringsW(strings);
  for (const std::wstring& entry : extra) {
    block += entry + L'\0';
  }
  return block + L'\0';
}

// A started child whose standard output and error come through one pipe.
struct StartedProcess {
  Handle process;
  Handle thread;
  Handle output;
  DWORD id = 0;
};

StartedProcess start_process(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                             const std::filesystem::path& working_directory,
                             const std::vector<std::wstring>& environment, DWORD flags) {
  // One start at a time, from the pipe's making until this side's copy of its
  // writer is closed: a child started meanwhile on another thread would inherit
  // that writer too, and the output of this child would not end before it does.
  static std::mutex starts;
  const std::scoped_lock lock(starts);
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  Handle read_end;
  Handle write_end;
  if (!::CreatePipe(read_end.receiver(), write_end.receiver(), &inheritable, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

  std::wstring command_line = quoted(program.wstring());
  for (const auto& argument : arguments) {
    command_line += L" " + quoted(argument);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = write_end.get();
  startup.hStdError = write_end.get();
  PROCESS_INFORMATION process{};
  const std::wstring directory = working_directory.wstring();
  std::wstring block = environment.empty() ? L"" : environment_block(environment);
  // Wine now and then refuses a start of its own accord on a busy machine
  // (ERROR_INTERNAL_ERROR, say); the same start a moment later goes through.
  // A program or folder that isn't there is no such refusal.
  constexpr int attempts = 5;
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                         flags | CREATE_UNICODE_ENVIRONMENT, block.empty() ? nullptr : block.data(),
                         directory.empty() ? nullptr : directory.c_str(), &startup, &process)) {
      break;
    }
    const DWORD error = ::GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY ||
                         error == ERROR_BAD_EXE_FORMAT || error == ERROR_INVALID_NAME;
    if (missing || attempt == attempts) {
      throw std::runtime_error("CreateProcess failed with code " + std::to_string(error) + " for " + program.string());
    }
    ::Sleep(100 * attempt);
  }
  // The child holds the only writer once this one goes, so reading ends with it.
  return {Handle(process.hProcess), Handle(process.hThread), std::move(read_end), process.dwProcessId};
}

std::string read_all(HANDLE pipe) {
  std::string output;
  char buffer[4096];
  DWORD count = 0;
  while (::ReadFile(pipe, buffer, sizeof(buffer), &count, nullptr) && count > 0) {
    output.append(buffer, count);
  }
  return output;
}

}  // namespace

bool refused_by_wine(const ProcessResult& run) {
  std::istringstream stream(run.output);
  bool any = false;
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // An exception of the program's own is the program's run, not a refused start.
    if (!line.starts_with("wine: ") || line.starts_with("wine: Unhandled")) return false;
    any = true;
  }
  return any;
}

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                          const std::filesystem::path& working_directory,
                          const std::vector<std::wstring>& environment) {
  // A start that Wine's loader gave up (a process that ends at once with only
  // a "wine:" line, such as "failed to map the shared user data") is made again.
  constexpr int attempts = 4;
  constexpr ULONGLONG at_once_ms = 5000;
  for (int attempt = 1;; ++attempt) {
    const ULONGLONG started = ::GetTickCount64();
    const StartedProcess child = start_process(program, arguments, working_directory, environment, 0);
    ProcessResult result;
    result.output = read_all(child.output.get());
    ::WaitForSingleObject(child.process.get(), INFINITE);
    ::GetExitCodeProcess(child.process.get(), &result.exit_code);
    if (attempt == attempts || ::GetTickCount64() - started > at_once_ms || !refused_by_wine(result)) {
      return result;
    }
    std::fprintf(stderr, "Wine refused to start %s (exit code %lu): %s; starting it again\n", program.string().c_str(),
                 result.exit_code, result.output.c_str());
    ::Sleep(200 * attempt);
  }
}

DebuggedResult run_under_debugger(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                                  const std::filesystem::path& working_directory) {
  const StartedProcess child = start_process(program, arguments, working_directory, {}, DEBUG_ONLY_THIS_PROCESS);
  DebuggedResult result;
  // The debug events come to this thread; the output is read beside it.
  std::thread reader([&] { result.process.output = read_all(child.output.get()); });
  bool first_breakpoint = true;
  for (bool running = true; running;) {
    DEBUG_EVENT event{};
    if (!::WaitForDebugEvent(&event, INFINITE)) {
      break;
    }
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case OUTPUT_DEBUG_STRING_EVENT: {
        const auto& text = event.u.DebugString;
        std::string bytes(text.nDebugStringLength, '\0');
        SIZE_T got = 0;
        ::ReadProcessMemory(child.process.get(), text.lpDebugStringData, bytes.data(), bytes.size(), &got);
        bytes.resize(got);
        if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
        result.debug_strings.push_back(bytes);
        break;
      }
      case CREATE_PROCESS_DEBUG_EVENT:
        ::CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        ::CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT:
        // The loader's breakpoint is the debugger's to take; every other exception is the program's.
        if (event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT && first_breakpoint) {
          first_breakpoint = false;
        } else {
          status = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        running = false;
        break;
      default:
        break;
    }
    ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  reader.join();
  ::WaitForSingleObject(child.process.get(), INFINITE);
  ::GetExitCodeProcess(child.process.get(), &result.process.exit_code);
  return result;
}

ProcessResult run_simgame(const std::vector<std::wstring>& arguments, const std::filesystem::path& working_directory) {
  return run_process(binary_folder() / "simgame.exe", arguments, working_directory);
}

std::vector<std::string> read_lines(const std::filesystem::path& file, bool* crlf_everywhere) {
  std::ifstream stream(file, std::ios::binary);
  std::vector<std::string> lines;
  bool crlf = true;
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    } else {
      crlf = false;
    }
    lines.push_back(line);
  }
  if (crlf_everywhere != nullptr) {
    *crlf_everywhere = crlf && !lines.empty();
  }
  return lines;
}
