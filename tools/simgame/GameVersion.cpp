/*
 * Reads the executable's product version once; failure leaves a default version.
 */
#include "GameVersion.h"

#include "REL/Module.h"

const REL::Version& game_version() {
  static const REL::Version version = REL::read_product_version(REL::executable_path()).value_or(REL::Version());
  return version;
}
