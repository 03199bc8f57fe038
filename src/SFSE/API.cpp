#include "SFSE/API.h"

#include <cstring>
#include <exception>

#include "REL/ID.h"
#include "REL/Module.h"
#include "SFSE/Logger.h"
#include "SFSE/Report.h"
#include "win32.h"

namespace SFSE {

namespace detail {

HostContext& HostContext::instance() noexcept {
  static HostContext context;
  return context;
}

/// Asks the host for one interface and warns when its record is newer than ours.
template <class T>
const T* QueryInterface(const LoadInterface* load_interface, std::uint32_t id) {
  const auto* record = static_cast<const T*>(load_interface->query_interface(id));
  if (record != nullptr && record->version > T::definition_version) {
    log::write(log::level::warn, "interface definition is out of date");
  }
  return record;
}

namespace {

std::string_view field_text(const char (&field)[256]) noexcept {
  return std::string_view(field, ::strnlen(field, sizeof(field)));
}

// Name, author and version come from the plug-in's own exported record.
void record_identity(HostContext& context) noexcept {
  const auto* record =
      reinterpret_cast<const PluginVersionData*>(::GetProcAddress(own_module(), "SFSEPlugin_Version"));
  if (record == nullptr) {
    return;
  }
  context.name = field_text(record->name);
  context.author = field_text(record->author);
  context.version = REL::Version::unpack(record->packed_version);
}

void fetch_host_interfaces(HostContext& context, const LoadInterface* load_interface) {
  context.handle = load_interface->get_plugin_handle();
  context.messaging = QueryInterface<MessagingInterface>(load_interface, MessagingInterface::id);
  context.trampoline = QueryInterface<TrampolineInterface>(load_interface, TrampolineInterface::id);
  context.menu = QueryInterface<MenuInterface>(load_interface, MenuInterface::id);
  context.task = QueryInterface<TaskInterface>(load_interface, TaskInterface::id);
  context.initialised = true;
}

}  // namespace

}  // namespace detail

void Init(const LoadInterface* load_interface) noexcept {
  if (load_interface == nullptr) {
    report_fatal("interface is null");
  }
  try {
    auto& context = detail::HostContext::instance();
    {
      // The log opens first, so that any report from here on lands in this
      // start's log, never beside the previous start's lines.
      const std::lock_guard guard(context.lock);
      detail::record_identity(context);
      log::setup();
      log::write(log::level::info, "{} v{}", context.name, context.version);
    }
    // A game that the address library doesn't fit stops here, before the plug-in
    // touches anything else. The library's load lock is taken and released in
    // there, never while the handshake lock is held.
    REL::Module::game();
    REL::IDDatabase::instance();

    const std::lock_guard guard(context.lock);
    if (!context.initialised) {
      detail::fetch_host_interfaces(context, load_interface);
    }
  } catch (const std::exception& error) {
    report_fatal(fmt::format("the host handshake failed: {}", error.what()));
  } catch (...) {
    report_fatal("the host handshake failed with an unknown error");
  }
}

std::string_view plugin_name() noexcept { return detail::HostContext::instance().name; }
REL::Version plugin_version() noexcept { return detail::HostContext::instance().version; }
std::uint32_t plugin_handle() noexcept { return detail::HostContext::instance().handle; }
const MessagingInterface* messaging_interface() noexcept { return detail::HostContext::instance().messaging; }
const TrampolineInterface* trampoline_interface() noexcept { return detail::HostContext::instance().trampoline; }

}  // namespace SFSE
