/*
 * Registers a listener with the host under the handle that Init fetched, so Init must come first,
 * and logs a refusal.
 */
#include "SFSE/Interfaces.h"

#include "SFSE/API.h"
#include "SFSE/Logger.h"

namespace SFSE {

bool MessagingInterface::RegisterListener(const char* sender, Listener listener) const {
  const bool registered = register_listener(plugin_handle(), sender, listener);
  if (!registered) {
    log::write(log::level::err, "Failed to register messaging listener for {}", sender);
  }
  return registered;
}

}  // namespace SFSE
