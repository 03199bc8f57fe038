# Windows x64 binaries that Microsoft's compiler built, for the tests that judge
# its code: the .node and .dll files of the npm tarballs that
# deps/msvc-binaries.sha256 pins and scripts/install-deps.sh caches outside any
# checkout. Only the PE files for x64 are unpacked, into the build tree, each
# under its tarball's name and its path in the tarball; binaries.txt there lists
# them, one "NAME@VERSION  PATH" a line. They are read as bytes only: nothing
# loads or runs them.
#
# Sets msvc_binaries_folder.

include(${CMAKE_CURRENT_LIST_DIR}/CachedTarball.cmake)

set(msvc_binaries_pins ${CMAKE_CURRENT_LIST_DIR}/../deps/msvc-binaries.sha256)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${msvc_binaries_pins})
set(msvc_binaries_cache ${velstrand_cache}/npm)
set(msvc_binaries_folder ${CMAKE_BINARY_DIR}/deps/msvc-binaries)

# Whether `file` is a PE32+ image for x64: the DOS header's "MZ", the NT
# headers' "PE\0\0", machine 0x8664 and the optional header's magic 0x20B.
function(is_x64_pe_image file result)
  set(${result} FALSE PARENT_SCOPE)
  file(READ ${file} dos_magic LIMIT 2 HEX)
  if(NOT dos_magic STREQUAL "4d5a")
    return()
  endif()
  file(READ ${file} nt_offset OFFSET 60 LIMIT 4 HEX)
  string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" nt_offset "${nt_offset}")
  math(EXPR nt_offset "0x${nt_offset}")
  file(READ ${file} nt_start OFFSET ${nt_offset} LIMIT 6 HEX)
  math(EXPR magic_offset "${nt_offset} + 24")
  file(READ ${file} optional_magic OFFSET ${magic_offset} LIMIT 2 HEX)
  if(nt_start STREQUAL "504500006486" AND optional_magic STREQUAL "0b02")
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Unpacked once per build tree and set of pins; the stamp holds the pins' SHA-256.
file(SHA256 ${msvc_binaries_pins} msvc_binaries_pinned)
set(msvc_binaries_stamp ${msvc_binaries_folder}/unpacked-pins-sha256)
if(EXISTS ${msvc_binaries_stamp})
  file(READ ${msvc_binaries_stamp} msvc_binaries_unpacked)
endif()
if(NOT msvc_binaries_unpacked STREQUAL msvc_binaries_pinned)
  file(REMOVE_RECURSE ${msvc_binaries_folder})
  file(STRINGS ${msvc_binaries_pins} pins REGEX "^[0-9a-f]")
  set(manifest "")
  foreach(pin IN LISTS pins)
    if(NOT pin MATCHES "^([0-9a-f]+)  (@?[^@ ]+)@([^@ ]+)$")
      message(FATAL_ERROR "deps/msvc-binaries.sha256: \"${pin}\" is no \"SHA-256  NAME@VERSION\" line")
    endif()
    set(pinned_sha256 ${CMAKE_MATCH_1})
    set(package_name ${CMAKE_MATCH_2})
    set(package_version ${CMAKE_MATCH_3})
    set(package ${package_name}@${package_version})
    # npm pack's name for it: @scope/name@1.2.3 -> scope-name-1.2.3.tgz
    string(REGEX REPLACE "^@" "" stem ${package_name})
    string(REPLACE "/" "-" stem ${stem}-${package_version})
    set(tarball ${msvc_binaries_cache}/${stem}.tgz)
    check_cached_tarball(${tarball} ${pinned_sha256} ${package})
    set(unpacking ${msvc_binaries_folder}/unpacking)
    # Patterns that match no member fail the extraction: the rest is unpacked too, then left.
    file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${unpacking})
    file(GLOB_RECURSE binaries RELATIVE ${unpacking} ${unpacking}/*.node ${unpacking}/*.dll)
    list(SORT binaries)
    set(taken 0)
    foreach(binary IN LISTS binaries)
      is_x64_pe_image(${unpacking}/${binary} x64)
      if(x64)
        get_filename_component(binary_folder ${msvc_binaries_folder}/${stem}/${binary} DIRECTORY)
        file(MAKE_DIRECTORY ${binary_folder})
        file(RENAME ${unpacking}/${binary} ${msvc_binaries_folder}/${stem}/${binary})
        string(APPEND manifest "${package}  ${stem}/${binary}\n")
        math(EXPR taken "${taken} + 1")
      endif()
    endforeach()
    file(REMOVE_RECURSE ${unpacking})
    if(taken EQUAL 0)
      message(FATAL_ERROR "${tarball} (${package}) holds no .node or .dll file for Windows x64")
    endif()
  endforeach()
  file(WRITE ${msvc_binaries_folder}/binaries.txt "${manifest}")
  file(WRITE ${msvc_binaries_stamp} ${msvc_binaries_pinned})
endif()
