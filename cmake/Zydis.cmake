# The Zydis x86 decoder, compiled from the upstream tarball of Debian's source
# package zydis, which scripts/install-deps.sh caches outside any checkout and
# deps/zydis.sha256 pins. Only the decoder is built. Zycore, which Zydis builds
# on, is needed for its headers alone: they are copied from libzycore-dev, so no
# compiler sees the host's whole /usr/include. Both the cross build and the
# native build include this file; each unpacks into its own build tree.

include(${CMAKE_CURRENT_LIST_DIR}/CachedTarball.cmake)

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../deps/zydis.sha256 zydis_pin LIMIT_COUNT 1)
if(NOT zydis_pin MATCHES "^([0-9a-f]+)  (.+)$")
  message(FATAL_ERROR "deps/zydis.sha256 holds no \"SHA-256  FILE\" line")
endif()
set(zydis_sha256 ${CMAKE_MATCH_1})
set(zydis_tarball ${velstrand_cache}/${CMAKE_MATCH_2})

set(zydis_root ${CMAKE_BINARY_DIR}/deps/zydis)
set(zydis_source ${zydis_root}/source)
set(zycore_stage ${CMAKE_BINARY_DIR}/deps/zycore/include)

# Unpacked once per build tree; the stamp holds the SHA-256 of the tarball it came from.
set(zydis_stamp ${zydis_root}/unpacked-sha256)
if(EXISTS ${zydis_stamp})
  file(READ ${zydis_stamp} zydis_unpacked)
endif()
if(NOT zydis_unpacked STREQUAL zydis_sha256)
  check_cached_tarball(${zydis_tarball} ${zydis_sha256} "the Zydis decoder's source")
  file(REMOVE_RECURSE ${zydis_root})
  file(ARCHIVE_EXTRACT INPUT ${zydis_tarball} DESTINATION ${zydis_root}/unpacking)
  # The tarball holds one folder, named after an upstream commit; its place here has a fixed name.
  file(GLOB zydis_top LIST_DIRECTORIES true ${zydis_root}/unpacking/*)
  list(LENGTH zydis_top zydis_top_count)
  if(NOT zydis_top_count EQUAL 1 OR NOT EXISTS ${zydis_top}/include/Zydis/Zydis.h)
    message(FATAL_ERROR "${zydis_tarball} does not hold one folder with include/Zydis/Zydis.h")
  endif()
  file(RENAME ${zydis_top} ${zydis_source})
  file(REMOVE_RECURSE ${zydis_root}/unpacking)
  file(WRITE ${zydis_stamp} ${zydis_sha256})
endif()

if(NOT IS_DIRECTORY /usr/include/Zycore)
  message(FATAL_ERROR "/usr/include/Zycore is missing: run scripts/install-deps.sh")
endif()
file(COPY /usr/include/Zycore DESTINATION ${zycore_stage})

# Makes a static library of the decoder. Zydis 4 needs no generated header: its
# export macros come from ZYDIS_STATIC_BUILD and ZYCORE_STATIC_BUILD. Knights
# Corner is left out, AVX-512 kept, and the full mode keeps operand information.
# The encoder and the formatter aren't built, so Zydis.h leaves their headers
# out too. Further arguments are compile options for these sources alone.
function(add_zydis_library name)
  set(sources Decoder.c DecoderData.c SharedData.c Utils.c MetaInfo.c Mnemonic.c Register.c Segment.c)
  list(TRANSFORM sources PREPEND ${zydis_source}/src/)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} SYSTEM PUBLIC ${zydis_source}/include ${zycore_stage})
  target_include_directories(${name} PRIVATE ${zydis_source}/src)
  target_compile_definitions(${name} PUBLIC ZYDIS_STATIC_BUILD ZYCORE_STATIC_BUILD ZYDIS_DISABLE_KNC
                                            ZYDIS_DISABLE_ENCODER ZYDIS_DISABLE_FORMATTER)
  # C11, as Zydis' own build asks for.
  set_target_properties(${name} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                                           ARCHIVE_OUTPUT_DIRECTORY ${zydis_root})
  target_compile_options(${name} PRIVATE ${ARGN})
endfunction()
