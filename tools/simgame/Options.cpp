#include "Options.h"

#include <cstdio>
#include <cwchar>

#include "win32.h"
// after windows.h
#include <shellapi.h>

namespace {

std::optional<std::uint64_t> parse_wide_number(const std::wstring& text) {
  if (text.empty()) {
    return std::nullopt;
  }
  wchar_t* end = nullptr;
  const unsigned long long value = std::wcstoull(text.c_str(), &end, 0);
  if (*end != L'\0') {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> parse_number(const std::wstring& text) {
  const auto value = parse_wide_number(text);
  if (!value || *value > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

bool fail(const wchar_t* what, const std::wstring& argument) {
  std::fwprintf(stderr, L"simgame: %ls: %ls\n", what, argument.c_str());
  return false;
}

bool apply(Options& options, const std::wstring& flag, const wchar_t* value) {
  const auto needs_value = [&] { return value != nullptr || fail(L"missing value for", flag); };
  if (flag == L"--plugin") {
    if (!needs_value()) return false;
    options.plugins.emplace_back(value);
  } else if (flag == L"--interface-version") {
    if (!needs_value()) return false;
    const std::wstring assignment = value;
    const auto equals = assignment.find(L'=');
    const auto id = parse_number(assignment.substr(0, equals));
    const auto version = equals == std::wstring::npos ? std::nullopt : parse_number(assignment.substr(equals + 1));
    if (!id || !version) return fail(L"expected ID=N, got", assignment);
    options.versions[*id] = *version;
  } else if (flag == L"--no-interface") {
    if (!needs_value()) return false;
    const auto id = parse_number(value);
    if (!id) return fail(L"expected an interface ID, got", value);
    options.missing_interfaces.insert(*id);
  } else if (flag == L"--message") {
    if (!needs_value()) return false;
    const auto type = parse_number(value);
    if (!type) return fail(L"expected a message type, got", value);
    options.messages.push_back(*type);
  } else if (flag == L"--addrlib-entry") {
    if (!needs_value()) return false;
    const std::wstring assignment = value;
    const auto equals = assignment.find(L'=');
    const auto id = parse_wide_number(assignment.substr(0, equals));
    if (!id || equals == std::wstring::npos) return fail(L"expected ID=MODULE!EXPORT, got", assignment);
    options.addrlib_moved_ids[*id] = assignment.substr(equals + 1);
  } else if (flag == L"--host-release") {
    if (!needs_value()) return false;
    const auto release = parse_host_release(value);
    if (!release) return fail(L"expected a release such as 0.2.17, got", value);
    options.host_release = *release;
  } else if (flag == L"--game-layout") {
    if (!needs_value()) return false;
    options.game_layout = value;
  } else if (flag == L"--quit-after" || flag == L"--quits" || flag == L"--slow-shutdown" ||
             flag == L"--exit-flag-timeout" || flag == L"--message-threads" || flag == L"--slow-protection" ||
             flag == L"--addrlib-trailing-bytes") {
    if (!needs_value()) return false;
    const auto number = parse_number(value);
    if (!number) return fail(L"expected a number, got", value);
    if (flag == L"--quit-after") {
      options.quit_after_ms = *number;
    } else if (flag == L"--quits") {
      options.quits = *number;
    } else if (flag == L"--exit-flag-timeout") {
      options.exit_flag_timeout_ms = *number;
    } else if (flag == L"--addrlib-trailing-bytes") {
      options.addrlib_trailing_bytes = *number;
    } else if (flag == L"--slow-protection") {
      options.slow_protection_ms = *number;
    } else if (flag == L"--message-threads") {
      if (*number == 0) return fail(L"expected at least one thread, got", value);
      options.message_threads = *number;
    } else {
      options.slow_shutdown_ms = *number;
    }
  } else if (flag == L"--quit-clock") {
    if (!needs_value()) return false;
    const auto handle = parse_wide_number(value);
    if (!handle) return fail(L"expected a handle, got", value);
    options.quit_clock = static_cast<std::uintptr_t>(*handle);
  } else if (flag == L"--null-interface") {
    options.null_interface = true;
  } else if (flag == L"--refuse-listener") {
    options.refuse_listener = true;
  } else if (flag == L"--no-branch-pool") {
    options.no_branch_pool = true;
  } else if (flag == L"--steam") {
    options.steam = true;
  } else if (flag == L"--write-addrlib") {
    options.write_addrlib = true;
  } else if (flag == L"--break-addrlib-after-first-plugin") {
    options.break_addrlib = true;
  } else if (flag == L"--no-messages") {
    options.no_messages = true;
  } else if (flag == L"--shutdown-thread") {
    options.shutdown_thread = true;
  } else if (flag == L"--null-console") {
    options.null_console = true;
  } else if (flag == L"--null-main-object") {
    options.null_main_object = true;
  } else if (flag == L"--dump-patch-sites") {
    options.dump_patch_sites = true;
  } else if (flag == L"--refuse-threads") {
    options.refuse_threads = true;
  } else if (flag == L"--fail-code-generator") {
    options.fail_code_generator = true;
  } else if (flag == L"--refuse-handler-protection") {
    options.refuse_handler_protection = true;
  } else if (flag == L"--fail-module-file-name") {
    options.fail_module_file_name = true;
  } else if (flag == L"--fail-documents-query") {
    options.fail_documents_query = true;
  } else if (flag == L"--count-debug-output") {
    options.count_debug_output = true;
  } else if (flag == L"--count-file-reads") {
    options.count_file_reads = true;
  } else if (flag == L"--unload-plugins") {
    options.unload_plugins = true;
  } else {
    return fail(L"unknown option", flag);
  }
  return true;
}

bool takes_value(const std::wstring& flag) {
  static const std::set<std::wstring> with_values = {
      L"--plugin",          L"--interface-version", L"--no-interface",           L"--message",      L"--quit-after",
      L"--quits",           L"--slow-shutdown",     L"--exit-flag-timeout",      L"--quit-clock",   L"--game-layout",
      L"--message-threads", L"--slow-protection",   L"--addrlib-trailing-bytes", L"--host-release",
      L"--addrlib-entry",
  };
  return with_values.contains(flag);
}

}  // namespace

std::optional<Options> parse_options() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr) {
    return std::nullopt;
  }
  Options options;
  bool ok = true;
  for (int i = 1; ok && i < count; ++i) {
    const std::wstring flag = arguments[i];
    const wchar_t* value = takes_value(flag) && i + 1 < count ? arguments[++i] : nullptr;
    ok = apply(options, flag, value);
  }
  ::LocalFree(arguments);
  if (!ok) {
    return std::nullopt;
  }
  if (options.messages.empty() && !options.no_messages) {
    options.messages.push_back(0);
  }
  return options;
}
