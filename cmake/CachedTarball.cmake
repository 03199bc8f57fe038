# The cache outside any checkout where scripts/install-deps.sh keeps the
# tarballs it fetches, and the check that one is there with its pinned SHA-256.

if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(velstrand_cache $ENV{XDG_CACHE_HOME}/velstrand)
else()
  set(velstrand_cache $ENV{HOME}/.cache/velstrand)
endif()

# Stops the configuration unless `tarball` (what it holds: `what`) is cached
# with the SHA-256 `pinned`.
function(check_cached_tarball tarball pinned what)
  if(NOT EXISTS ${tarball})
    message(FATAL_ERROR "${tarball} (${what}) is missing: run scripts/install-deps.sh")
  endif()
  file(SHA256 ${tarball} found)
  if(NOT found STREQUAL pinned)
    message(FATAL_ERROR "${tarball} (${what}) has SHA-256 ${found}, not ${pinned}: "
                        "remove it and run scripts/install-deps.sh")
  endif()
endfunction()
