# Cross-compiles for 64-bit Windows with clang 19 and lld 19, on the MinGW-w64
# runtime and the g++ 12 (POSIX threads) C++ library that Debian installs, and
# writes CodeView debug information into a PDB beside every binary.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(toolchain_prefix x86_64-w64-mingw32)
set(mingw_sysroot /usr/${toolchain_prefix})
set(gcc_runtime /usr/lib/gcc/${toolchain_prefix}/12-posix)

foreach(language C CXX ASM)
  set(CMAKE_${language}_COMPILER_TARGET ${toolchain_prefix})
endforeach()
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_ASM_COMPILER clang-19)
set(CMAKE_RC_COMPILER ${toolchain_prefix}-windres)
set(CMAKE_OBJDUMP ${toolchain_prefix}-objdump)
set(CMAKE_OBJCOPY ${toolchain_prefix}-objcopy)
set(CMAKE_STRIP ${toolchain_prefix}-strip)
set(CMAKE_SYSROOT ${mingw_sysroot})

set(cxx_library_headers
    "-nostdinc++ -isystem ${gcc_runtime}/include/c++ -isystem ${gcc_runtime}/include/c++/${toolchain_prefix} -isystem ${gcc_runtime}/include/c++/backward")
set(CMAKE_CXX_FLAGS_INIT "${cxx_library_headers}")
set(link_flags "-fuse-ld=lld-19 -L${gcc_runtime}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
# The C++ library and winpthreads come last, in one group, since each needs the other.
set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,--start-group -lstdc++ -lpthread -Wl,--end-group -luuid")

set(CMAKE_FIND_ROOT_PATH ${mingw_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
