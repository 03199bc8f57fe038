# Third-party code comes from Debian packages. The cross compiler sees only the
# header folders of the packages used, never the host's whole /usr/include.

set(dependency_root ${CMAKE_BINARY_DIR}/deps)

# Makes an interface target whose include folder holds just one package's headers.
function(add_header_dependency target header_folder)
  if(NOT IS_DIRECTORY /usr/include/${header_folder})
    message(FATAL_ERROR "/usr/include/${header_folder} is missing: run scripts/install-deps.sh")
  endif()
  set(stage ${dependency_root}/${header_folder}/include)
  file(MAKE_DIRECTORY ${stage})
  file(CREATE_LINK /usr/include/${header_folder} ${stage}/${header_folder} SYMBOLIC)
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${stage})
endfunction()

add_header_dependency(dep_fmt fmt)
add_header_dependency(dep_spdlog spdlog)
add_header_dependency(dep_xbyak xbyak)

# fmt is compiled once here, so that the project's headers can include the
# light <fmt/core.h> instead of instantiating the whole formatter everywhere.
add_library(velstrand_fmt STATIC ${CMAKE_SOURCE_DIR}/deps/fmt.cpp)
target_link_libraries(velstrand_fmt PUBLIC dep_fmt)
target_compile_features(velstrand_fmt PUBLIC cxx_std_20)

# spdlog is used header-only, formatting through the external fmt above. Its
# file names are wide, so a log folder keeps any character the system gives it.
# It asks the system for the thread's ID at every line instead of keeping it in
# a thread_local: on this target a thread_local is emulated through
# pthread_once, whose first call on a thread costs each copy of the plug-in
# three requests to Wine's server (see src/plugin/StaticGuards.cpp). Its
# registry makes no console logger of its own: the log makes one when a line
# comes before the log file is open (src/SFSE/Logger.cpp), so a load whose log
# opens never asks the system about a console.
target_link_libraries(dep_spdlog INTERFACE velstrand_fmt)
target_compile_definitions(dep_spdlog INTERFACE SPDLOG_WCHAR_FILENAMES SPDLOG_NO_TLS SPDLOG_DISABLE_DEFAULT_LOGGER)

# The Zydis decoder, from its cached source tarball (see Zydis.cmake). Like
# the plug-in's own code, it is split into sections, so that the link keeps only
# what the plug-in calls.
include(${CMAKE_CURRENT_LIST_DIR}/Zydis.cmake)
add_zydis_library(dep_zydis -ffunction-sections -fdata-sections)

# GoogleTest, built from the sources of Debian's googletest package.
set(googletest_source /usr/src/googletest)
if(NOT EXISTS ${googletest_source}/CMakeLists.txt)
  message(FATAL_ERROR "${googletest_source} is missing: run scripts/install-deps.sh")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${googletest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
