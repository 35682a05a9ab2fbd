# Writes the revision and the date of the build into OUTPUT (a header), run at every build.
# In a git checkout the revision is what git describes (with "-dirty" for changed files) and the
# date is the commit's (UTC), so that a build of a clean checkout says exactly what it is made of;
# outside a checkout, or with changed files, the date is the build's own. OUTPUT is rewritten
# only when its content changes, so an unchanged checkout compiles nothing again.
set(revision "0")
set(stamp "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --abbrev=12
                  OUTPUT_VARIABLE described RESULT_VARIABLE described_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(described_rc EQUAL 0 AND NOT described STREQUAL "")
    set(revision "${described}")
    if(NOT revision MATCHES "-dirty$")
      execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT_EXECUTABLE} -C ${SOURCE_DIR}
                              log -1 --format=%cd "--date=format-local:%b %e %Y|%H:%M:%S"
                      OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
endif()
if(stamp STREQUAL "")
  string(TIMESTAMP stamp "%b %d %Y|%H:%M:%S" UTC)
endif()
string(REPLACE "|" ";" parts "${stamp}")
list(GET parts 0 BUILD_DATE)
list(GET parts 1 BUILD_TIME)
set(content "// Generated at build time by build_info.cmake.
#pragma once
#define YVN_BUILD_REVISION \"${revision}\"
#define YVN_BUILD_DATE \"${BUILD_DATE}\"
#define YVN_BUILD_TIME \"${BUILD_TIME}\"
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
