// A plug-in for the tests of the log that several game processes write at
// once: it opens its log through the plug-in's own logging code, then, once
// every process of the test has its log open, writes as many numbered lines as
// the test asks for. The environment says how many (VELSTRAND_LOG_LINES) and
// names the meeting (VELSTRAND_LOG_MEETING): the plug-in releases the semaphore
// "<meeting>-ready" once its log is open and writes when the event
// "<meeting>-go" is set.

#include <cstdio>
#include <cwchar>
#include <string>

#include "SFSE/API.h"
#include "SFSE/Logger.h"
#include "win32.h"

namespace {

constexpr DWORD longest_wait_for_go_ms = 30000;

std::wstring environment_value(const wchar_t* name) {
  std::wstring value(256, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
  return value;
}

double now_ms() {
  LARGE_INTEGER count{};
  LARGE_INTEGER frequency{};
  ::QueryPerformanceCounter(&count);
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(count.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

}  // namespace

extern "C" __declspec(dllexport) constinit const SFSE::PluginVersionData SFSEPlugin_Version = {
    .layout_version = SFSE::PluginVersionData::current_layout,
    .packed_version = 0x01000000,
    .name = "LogWriter",
    .author = "The Velstrand developers",
    .host_flags_1 = SFSE::PluginVersionData::uses_address_library,
    .host_flags_2 = SFSE::PluginVersionData::uses_1_14_70_layout,
    .host_words = {},
    .reserved = {},
};

extern "C" __declspec(dllexport) bool SFSEPlugin_Load(const SFSE::LoadInterface*) {
  SFSE::detail::HostContext::instance().name = "LogWriter";
  SFSE::log::setup();
  const unsigned long lines = std::wcstoul(environment_value(L"VELSTRAND_LOG_LINES").c_str(), nullptr, 10);
  const std::wstring meeting = environment_value(L"VELSTRAND_LOG_MEETING");
  HANDLE ready = ::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, (meeting + L"-ready").c_str());
  HANDLE go = ::OpenEventW(SYNCHRONIZE, FALSE, (meeting + L"-go").c_str());
  if (ready == nullptr || go == nullptr) {
    std::printf("log-writer: error: no meeting named \"%ls\"\n", meeting.c_str());
    return false;
  }
  std::printf("log-writer: ready\n");
  std::fflush(stdout);
  ::ReleaseSemaphore(ready, 1, nullptr);
  if (::WaitForSingleObject(go, longest_wait_for_go_ms) != WAIT_OBJECT_0) {
    std::printf("log-writer: error: no go within %lu ms\n", longest_wait_for_go_ms);
    return false;
  }
  const unsigned long process = ::GetCurrentProcessId();
  const double start = now_ms();
  for (unsigned long i = 0; i < lines; ++i) {
    SFSE::log::write(SFSE::log::level::info, "line {} of process {}", i, process);
  }
  std::printf("log-writer: wrote %lu lines in %.1f ms\n", lines, now_ms() - start);
  std::fflush(stdout);
  return true;
}
