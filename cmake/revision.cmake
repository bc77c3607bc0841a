# Writes OUTPUT, a header that defines VK_REVISION: the source revision of SOURCE_DIR as
# "git describe --always --dirty --abbrev=12" gives it (a commit, or the nearest tag and the
# commits since; "-dirty" when tracked files differ from it), or "unknown" when SOURCE_DIR is
# not a git checkout of its own or git does not answer.
#
#   cmake -DSOURCE_DIR=dir -DOUTPUT=file -P cmake/revision.cmake
#
# Run at every build. The file is rewritten only when the revision changed, so that only what
# includes it is compiled again, and only then.

set(revision unknown)
if(EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND git describe --always --dirty --abbrev=12
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0 AND NOT out STREQUAL "")
    # A tag name may hold what a C string or a metric's label would have to escape.
    string(REGEX REPLACE "[^A-Za-z0-9._+~/-]" "_" revision "${out}")
  endif()
endif()

set(text "// Made by cmake/revision.cmake at build time.\n#pragma once\n#define VK_REVISION \"${revision}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
