# Writes the header that names the build of the plug-in: the date (UTC) of the
# checkout's HEAD commit and its short hash, or "unknown" outside a git checkout.
# Both come from the commit, never from the clock or the folder, so two builds of
# one commit give the same bytes. The file is only rewritten when its text
# changes, so a build without a new commit compiles nothing again.
# Usage: cmake -DSOURCE_DIR=... -DOUTPUT=... -P BuildInfo.cmake
cmake_minimum_required(VERSION 3.25)

set(date unknown)
set(commit unknown)
find_program(git_program git)
if(git_program)
  # Only the checkout's own repository counts, not one that happens to hold the folder.
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top_level OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed)
    file(REAL_PATH ${SOURCE_DIR} source_path)
    file(REAL_PATH ${top_level} top_level_path)
  endif()
  if(NOT failed AND source_path STREQUAL top_level_path)
    execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                    OUTPUT_VARIABLE short_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE commit_failed)
    if(NOT failed AND NOT commit_failed AND commit_time MATCHES "^[0-9]+$" AND short_commit MATCHES "^[0-9a-f]+$")
      # string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH when it is set.
      set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
      string(TIMESTAMP date "%Y-%m-%d" UTC)
      set(commit ${short_commit})
    endif()
  endif()
endif()

file(WRITE ${OUTPUT}.new
     "// Written by cmake/BuildInfo.cmake at build time: the build of the checkout's HEAD.\n"
     "#define VELSTRAND_BUILD_DATE \"${date}\"\n"
     "#define VELSTRAND_BUILD_COMMIT \"${commit}\"\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
