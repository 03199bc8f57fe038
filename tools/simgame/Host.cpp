/*
 * Plays the script extender for plug-in DLLs: it checks a plug-in's record, loads it, calls its
 * load entry and later sends it messages. During that entry the plug-in calls back through the
 * load interface to get its handle, register listeners and take branch-pool memory, and these
 * static callbacks reach their state through `active_host`. Listeners registered that way are what
 * send_messages later calls. Options can refuse, withhold or re-version each service, and every
 * step is printed for whoever reads the output.
 */
#include "Host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "KnownPaths.h"
#include "LoadFloor.h"
#include "LoadTimer.h"
#include "MessageBoxRecorder.h"
#include "ModuleImage.h"
#include "PluginFaults.h"
#include "PluginFile.h"
#include "SFSE/Text.h"
#include "SharedTable.h"
#include "StartGate.h"
#include "win32.h"

namespace {

// The host's slots take no context argument, so they reach the one host here.
Host* active_host = nullptr;

// One pool of this size serves all plug-ins together; allocate_from_pool deals it out piece by
// piece.
constexpr std::uint64_t pool_size = 64 * 1024;

// Every line is flushed: a plug-in may end the process at any moment.
template <class... Args>
void say(const char* format, Args... arguments) {
  std::printf(format, arguments...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Branch-pool memory must lie within reach of a five-byte call from the game's code.
// The script extender reserves it just below the game's image, the first free
// stretch going down from there; `above` reserves it 16 MiB to 1 GiB past the
// image's base instead, where a pool may lie too.
std::byte* reserve_pool_near(const void* game_image, bool above) {
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const std::uintptr_t step = system.dwAllocationGranularity;
  const auto base = reinterpret_cast<std::uintptr_t>(game_image);
  // 1 GiB, half of what a call's signed 32-bit displacement can span, which leaves room for the
  // length of the image itself.
  constexpr std::uintptr_t span = 0x40000000;
  // Given an address, VirtualAlloc fails when the range is taken instead of choosing another, so
  // null here just means trying the next candidate.
  const auto reserve = [](std::uintptr_t candidate) {
    return static_cast<std::byte*>(::VirtualAlloc(reinterpret_cast<void*>(candidate), pool_size,
                                                  MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  };
  if (above) {
    // For an image at 0x140000000, the candidates run from 0x141000000 up to just below
    // 0x180000000, rounded to the allocation granularity that VirtualAlloc demands.
    for (std::uintptr_t candidate = (base + 0x1000000) / step * step; candidate < base + span; candidate += step) {
      if (std::byte* memory = reserve(candidate)) return memory;
    }
    return nullptr;
  }
  // For an image at 0x140000000 and a step of 0x10000, the first candidate is 0x13FFF0000, whose
  // end touches the image. Stopping while the candidate is at least one step keeps the unsigned
  // subtraction from wrapping.
  for (std::uintptr_t candidate = (base - pool_size) / step * step; candidate >= step && base - candidate <= span;
       candidate -= step) {
    if (std::byte* memory = reserve(candidate)) return memory;
  }
  return nullptr;
}

}  // namespace

// Only one host can be active, since the newest takes over `active_host`. The default versions are
// set first so that the options can replace them; an ID other than 1 to 4 is ignored.
Host::Host(const Options& options) : options_(options) {
  active_host = this;
  load_interface_.query_interface = &Host::query_interface;
  load_interface_.get_plugin_handle = &Host::get_plugin_handle;
  messaging_ = {1, &Host::register_listener};
  trampoline_ = {1, &Host::branch_pool_allocate};
  menu_ = {2};
  task_ = {1};
  for (const auto& [id, version] : options.versions) {
    switch (id) {
      case 1:
        messaging_.version = version;
        break;
      case 2:
        trampoline_.version = version;
        break;
      case 3:
        menu_.version = version;
        break;
      case 4:
        task_.version = version;
        break;
      default:
        break;
    }
  }
}

// The callbacks use `active_host` unchecked, so no plug-in may call them after this.
Host::~Host() { active_host = nullptr; }

// False means that the host couldn't carry out the load. A refused plug-in, or one whose load
// entry returns false, still gives true, and the latter stays loaded.
bool Host::load_plugin(const std::wstring& path) {
  say("host: loading %s", SFSE::to_utf8(path).value_or("").c_str());
  // The record is judged as the file holds it, before the DLL is loaded: an
  // incompatible plug-in never runs, not even its DLL entry.
  const PluginFileRecord file = read_plugin_record(path);
  if (!file.record) {
    say("host: error: %s", file.error.c_str());
    return false;
  }
  const SFSE::PluginVersionData& record = *file.record;
  if (record.layout_version != SFSE::PluginVersionData::current_layout) {
    say("host: error: unsupported version record");
    return false;
  }
  // The name may fill its whole array without a terminator, so its length is bounded by the array.
  // The author is handled the same way.
  const std::string name(record.name, ::strnlen(record.name, sizeof(record.name)));
  say("host: plugin %s version 0x%08X by %.*s", name.c_str(), record.packed_version,
      static_cast<int>(::strnlen(record.author, sizeof(record.author))), record.author);

  if (const auto refusal = loader_refusal(record, options_.host_release, options_.steam)) {
    say("host: plugin %s: %s", name.c_str(), refusal->c_str());
    return true;  // the game goes on without it
  }
  say("host: plugin %s: loaded by script extender %u.%u.%u", name.c_str(), options_.host_release.major,
      options_.host_release.minor, options_.host_release.patch);

  HMODULE module = ::LoadLibraryW(path.c_str());
  if (module == nullptr) {
    say("host: error: LoadLibrary failed with code %lu", ::GetLastError());
    return false;
  }
  const auto load = reinterpret_cast<bool (*)(const SFSE::LoadInterface*)>(
      reinterpret_cast<void*>(::GetProcAddress(module, "SFSEPlugin_Load")));
  if (load == nullptr) {
    say("host: error: the plug-in lacks SFSEPlugin_Load");
    return false;
  }

  // This and the following hooks go in after the DLL's entry has run but before its load entry, so
  // that they cover the calls made there. A missing import fails the load rather than letting a
  // test run without its hook.
  if (!record_message_boxes(module, stdout, plugin_log_path(name))) {
    say("host: error: the plug-in doesn't import MessageBoxW");
    return false;
  }
  if (!inject_plugin_faults(module, options_)) {
    say("host: error: the plug-in doesn't import a call the faults need");
    return false;
  }
  if (!hook_shared_table_calls(module, options_)) {
    say("host: error: the plug-in doesn't import a call the shared table's holds need");
    return false;
  }

  modules_.push_back(module);
  // Raised only for plug-ins that got this far, so refused ones use up no handle.
  ++loading_handle_;
  // The result is dropped: bytes counted up to now don't belong to this load.
  take_plugin_bytes_read();
  if (options_.time_plugin_load && !time_plugin_calls(module)) {
    say("host: error: the plug-in doesn't import a call the load's timing needs");
    return false;
  }
  take_load_breakdown();
  const auto number = static_cast<unsigned>(modules_.size());
  if (options_.server_trace_marks) mark_for_server_trace("load begins", number);
  // --hold-log-during-first-load: the first plug-in's log is held as another
  // program may hold it, opened with no sharing, and let go once the load is done.
  HANDLE held_log = INVALID_HANDLE_VALUE;
  if (options_.hold_log_during_first_load && number == 1) {
    const auto log = plugin_log_path(name);
    std::filesystem::create_directories(log.parent_path());
    // Share mode 0 makes other attempts to open the file fail until the handle is closed.
    // OPEN_ALWAYS creates the log if there is none yet, which is why its folder is made first.
    held_log = ::CreateFileW(log.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (held_log == INVALID_HANDLE_VALUE) {
      say("host: error: the plug-in's log could not be held: system error %lu", ::GetLastError());
      return false;
    }
    say("host: the plug-in's log is held, shared with nothing, during its load");
  }
  const double start = now_milliseconds();
  // True only around this call; get_plugin_handle ends the process at any other time.
  loading_ = true;
  const bool loaded = load(options_.null_interface ? nullptr : &load_interface_);
  loading_ = false;
  if (held_log != INVALID_HANDLE_VALUE) {
    ::CloseHandle(held_log);
    say("host: the plug-in's log is let go");
  }
  const double took = now_milliseconds() - start;
  if (options_.server_trace_marks) mark_for_server_trace("load ends", number);
  say("host: SFSEPlugin_Load -> %s", loaded ? "true" : "false");
  if (options_.time_plugin_load) {
    const LoadBreakdown spent = take_load_breakdown();
    // The rest isn't measured but is what remains of the total after the four timed parts.
    say("host: SFSEPlugin_Load took %.2f ms: library open %.2f, file reads %.2f, mapping %.2f, log file %.2f, "
        "the rest (decode and sort, the handshake) %.2f",
        took, spent.library_open, spent.library_read, spent.mapping, spent.log_file,
        took - spent.library_open - spent.library_read - spent.mapping - spent.log_file);
  }
  if (options_.count_file_reads) {
    say("host: the plug-in read %llu bytes from files", static_cast<unsigned long long>(take_plugin_bytes_read()));
  }
  // `number` starts at 1, so a setting of 0 never matches.
  if (options_.time_load_floor_after == number) {
    if (options_.server_trace_marks) mark_for_server_trace("floor begins", number);
    const auto floor = time_load_floor(options_.steam);
    if (options_.server_trace_marks) mark_for_server_trace("floor ends", number);
    if (!floor) {
      return false;
    }
    say("host: what a later plug-in's load must do took %.2f ms: Documents folder %.2f, log file %.2f, library "
        "header %.2f, mapping %.2f",
        floor->total, floor->documents, floor->log_file, floor->library_header, floor->mapping);
  }
  return true;
}

void Host::send_messages() {
  if (options_.no_messages) {
    return;
  }
  // A list of messages from the options replaces the usual 0 to 3, while the save-and-load
  // messages follow in either case.
  if (!options_.messages.empty()) {
    for (const std::uint32_t type : options_.messages) {
      send_message(type);
    }
  } else {
    send_message(0);
    send_message(1);
    say("game: its data has loaded");
    send_message(2);
    send_message(3);
  }
  if (options_.save_and_load) {
    say("game: a game is saved and loaded");
    for (const std::uint32_t type : {6, 7, 4, 5}) {
      send_message(type);
    }
  }
}

void Host::send_message(std::uint32_t type) {
  say("host: message %u to %zu listener(s) from %u thread(s)", type, listeners_.size(), options_.message_threads);
  const auto deliver = [this, type] {
    // Calls listeners in the order they registered, each with a fresh message, so that one
    // listener's changes don't reach the next. The list is walked directly and mustn't change
    // during a delivery.
    for (const Listener& listener : listeners_) {
      SFSE::MessagingInterface::Message message{};
      // Eight bytes: four letters, three written nulls and the literal's own terminator.
      std::memcpy(message.host_data, "SFSE\0\0\0", sizeof(message.host_data));
      message.type = type;
      listener.function(&message);
    }
  };
  if (options_.message_threads == 1) {
    deliver();
    return;
  }
  // Every thread waits until all have started, so the deliveries overlap.
  StartGate start(options_.message_threads);
  // Each thread delivers to all listeners, so with 2 threads each listener is called twice. The
  // threads use `start` and `deliver` by reference, so they have to be joined before this function
  // returns.
  std::vector<std::thread> threads;
  for (std::uint32_t i = 0; i < options_.message_threads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      deliver();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

// `listeners_` keeps pointers into the unloaded DLLs, so no message may be sent after this.
void Host::unload_plugins() {
  for (HMODULE module : modules_) {
    ::FreeLibrary(module);
  }
  say("host: unloaded %zu plug-in(s)", modules_.size());
  modules_.clear();
}

void* Host::query_interface(std::uint32_t id) {
  Host& host = *active_host;
  void* record = nullptr;
  if (!host.options_.missing_interfaces.contains(id)) {
    switch (id) {
      case 1:
        record = &host.messaging_;
        break;
      case 2:
        record = &host.trampoline_;
        break;
      case 3:
        record = &host.menu_;
        break;
      case 4:
        record = &host.task_;
        break;
      default:
        break;
    }
  }
  if (record == nullptr) {
    say("host: query_interface %u -> null", id);
  } else {
    // Reads the version through the untyped pointer, which works only while each of the four
    // records begins with its 32-bit version.
    say("host: query_interface %u -> version %u", id, *static_cast<std::uint32_t*>(record));
  }
  return record;
}

std::uint32_t Host::get_plugin_handle() {
  // The script extender asserts that a plug-in asks for its handle only from its
  // load entry, and a failed assertion ends the game there and then.
  if (!active_host->loading_) {
    say("host: assertion failed: get_plugin_handle was called outside a plug-in's load");
    ::TerminateProcess(::GetCurrentProcess(), assertion_failure_exit_code);
    // Not reached once the process is terminated; it ensures that no handle is returned from this
    // path.
    std::abort();
  }
  say("host: get_plugin_handle -> %u", active_host->loading_handle_);
  return active_host->loading_handle_;
}

bool Host::register_listener(std::uint32_t handle, const char* sender, SFSE::MessagingInterface::Listener listener) {
  Host& host = *active_host;
  // Only the exact sender "SFSE" is accepted. The handle is stored and printed but not compared
  // with the one given out.
  const bool accepted = !host.options_.refuse_listener && std::strcmp(sender, "SFSE") == 0;
  say("host: register_listener handle=%u sender=%s -> %s", handle, sender, accepted ? "accepted" : "refused");
  if (accepted) {
    host.listeners_.push_back({handle, listener});
  }
  return accepted;
}

void* Host::branch_pool_allocate(std::uint32_t handle, std::uint64_t size) {
  // The option is tested first, so a host without a branch pool never reserves one.
  void* memory = active_host->options_.no_branch_pool ? nullptr : active_host->allocate_from_pool(size);
  if (memory != nullptr) {
    say("host: branch_pool_allocate handle=%u size=%llu -> granted 0x%016llX", handle,
        static_cast<unsigned long long>(size),
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(memory)));
  } else {
    say("host: branch_pool_allocate handle=%u size=%llu -> null", handle, static_cast<unsigned long long>(size));
  }
  return memory;
}

void* Host::allocate_from_pool(std::uint64_t size) {
  // Reserved at the first request. If no place was found, the next request searches again.
  if (pool_ == nullptr) {
    const HMODULE game = ::GetModuleHandleW(nullptr);
    pool_ = reserve_pool_near(game, options_.branch_pool_above);
    if (pool_ != nullptr) {
      const auto address = [](const void* place) {
        return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(place));
      };
      const auto* image = reinterpret_cast<const std::byte*>(game);
      say("host: branch pool at 0x%016llX to 0x%016llX, the game's image at 0x%016llX to 0x%016llX", address(pool_),
          address(pool_ + pool_size), address(image), address(image + nt_headers(game).OptionalHeader.SizeOfImage));
    }
  }
  // `pool_used_` never exceeds `pool_size`, so the subtraction can't wrap, whereas adding a huge
  // size to it could. With 65000 of 65536 bytes used, 536 are left and a request for 600 gets
  // null.
  if (pool_ == nullptr || pool_size - pool_used_ < size) {
    return nullptr;
  }
  // Pieces follow one another without rounding and are never given back, so a plug-in that needs
  // alignment has to ask for a suitable size.
  void* memory = pool_ + pool_used_;
  pool_used_ += size;
  return memory;
}
