# A user's release build: `cmake -DCMAKE_BUILD_TYPE=Release` with default
# options must not turn warnings into errors, and the sources that g++ 12
# once warned about at -O3 must stay free of warnings with the flags of that
# build. Configures a throw-away build tree and compiles those sources with
# its own compile commands plus -Werror.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DCC=... -P release_build.cmake
set(checked internal/platform/files.cpp internal/platform/json_scanner.cpp)

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja -DCMAKE_BUILD_TYPE=Release
          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring a release build failed:\n${out}")
endif()

file(READ ${WORK_DIR}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(found "")
foreach(i RANGE ${last})
  string(JSON command GET "${commands}" ${i} command)
  string(JSON file GET "${commands}" ${i} file)
  string(JSON dir GET "${commands}" ${i} directory)
  if(command MATCHES "-Werror")
    message(FATAL_ERROR "a default release build treats warnings as errors: ${command}")
  endif()
  foreach(source ${checked})
    if(file STREQUAL "${SOURCE_DIR}/${source}")
      list(APPEND found ${source})
      separate_arguments(argv UNIX_COMMAND "${command}")
      list(FILTER argv EXCLUDE REGEX "^-o$|\\.o$|^-MD$|^-MT$|^-MF$|\\.o\\.d$")
      execute_process(COMMAND ${argv} -Werror -o /dev/null WORKING_DIRECTORY ${dir}
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${source} warns in a release build:\n${out}")
      endif()
    endif()
  endforeach()
endforeach()
list(LENGTH found n)
list(LENGTH checked want)
if(NOT n EQUAL want)
  message(FATAL_ERROR "release compile commands lack some of ${checked}; found ${found}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
