# Writes the build stamp source. Run at every build; the file only changes
# (and the programs only relink) when the revision or the dirty flag changes.
set(revision "unknown")
set(dirty "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
    OUTPUT_VARIABLE rev RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
    set(revision ${rev})
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes RESULT_VARIABLE rc2 ERROR_QUIET)
    if(rc2 EQUAL 0)
      if(changes STREQUAL "")
        set(dirty "false")
      else()
        set(dirty "true")
      endif()
    endif()
  endif()
endif()
set(key "// ${revision} ${dirty}")
set(old "")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} old LIMIT_COUNT 1)
endif()
if(NOT old STREQUAL key)
  string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
  file(WRITE ${OUTPUT} "${key}
#include \"internal/buildinfo/buildinfo.h\"
namespace velmora::buildinfo {
const char* const Revision = \"${revision}\";
const char* const Time = \"${now}\";
const char* const Dirty = \"${dirty}\";
}  // namespace velmora::buildinfo
")
endif()
