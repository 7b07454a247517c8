# The macOS build check: cmake -P check.cmake, as the test apple.build runs it
# (see CMakeLists.txt beside this file).
#
# No Mac is at hand, so the project is configured here as CMake configures it
# on macOS (toolchain.cmake: the system is Darwin) and built with every
# compile checked as for macOS (compile.sh): __APPLE__ defined, Apple's
# interfaces from our own declarations in include/, Linux-only headers and
# names refused, warnings as errors. So every file the macOS build compiles is
# checked, chosen by the project's own CMake logic, the recording platform and
# the unit tests included. With a signing identity set, the build must sign
# the helper as a Developer ID build is signed. First, each file in faults/
# must be refused, so the check is known to fail where it should.
#
# Variables: SOURCE_DIR, BINARY_DIR, CXX (the compiler), GENERATOR, and where
# the test libraries were found: GTEST_DIR or GTEST_SOURCE_DIR,
# NLOHMANN_DIR or NLOHMANN_SOURCE_DIR.
set(here ${CMAKE_CURRENT_LIST_DIR})
file(MAKE_DIRECTORY ${BINARY_DIR})

# Each fault, and a pattern of what the compiler (gcc or clang) must say.
set(faults
  "pipe2.cpp|poisoned"
  "tee.cpp|poisoned"
  "signalfd.cpp|<sys/signalfd.h> is Linux-only"
  "epoll.cpp|<sys/epoll.h> is Linux-only"
  "nosignal.cpp|poisoned"
  "eventtype.cpp|from 'int' to 'CGEventType'")
foreach(fault IN LISTS faults)
  string(REPLACE "|" ";" fault "${fault}")
  list(POP_FRONT fault file)
  list(JOIN fault "|" expected)
  execute_process(
    COMMAND ${here}/compile.sh ${CXX} -std=c++20 -c ${here}/faults/${file} -o ${BINARY_DIR}/fault.o
    RESULT_VARIABLE failed ERROR_VARIABLE errors OUTPUT_VARIABLE errors)
  if(NOT failed OR NOT errors MATCHES "${expected}")
    message(FATAL_ERROR "faults/${file} was not refused as expected (${expected}):\n${errors}")
  endif()
endforeach()

set(packages "")
foreach(package GTEST NLOHMANN)
  set(name ${package})
  if(package STREQUAL GTEST)
    set(found GTest_DIR)
    set(fetched FETCHCONTENT_SOURCE_DIR_GOOGLETEST)
  else()
    set(found nlohmann_json_DIR)
    set(fetched FETCHCONTENT_SOURCE_DIR_NLOHMANN_JSON)
  endif()
  if(${package}_DIR)
    list(APPEND packages -D${found}=${${package}_DIR})
  elseif(${package}_SOURCE_DIR)
    list(APPEND packages -D${fetched}=${${package}_SOURCE_DIR})
  endif()
endforeach()

set(identity "Developer ID Application: Check (TEAM123456)")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR} -Wno-dev
          -DCMAKE_TOOLCHAIN_FILE=${here}/toolchain.cmake -DCMAKE_CXX_COMPILER=${CXX}
          -DINPUTRELAY_CODESIGN_IDENTITY=${identity} -DINPUTRELAY_CODESIGN_IDENTIFIER=org.example.inputrelay
          -DCODESIGN=${here}/codesign.sh ${packages}
  RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(failed)
  message(FATAL_ERROR "configuring as for macOS failed:\n${output}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel 2
  RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(failed)
  message(FATAL_ERROR "the macOS build does not compile:\n${output}")
endif()

set(signature ${BINARY_DIR}/inputrelay.codesign)
if(NOT EXISTS ${signature})
  message(FATAL_ERROR "the macOS build did not sign inputrelay")
endif()
file(STRINGS ${signature} arguments)
set(expected --force --sign ${identity} --identifier org.example.inputrelay --options runtime --timestamp
             ${BINARY_DIR}/inputrelay)
if(NOT arguments STREQUAL expected)
  message(FATAL_ERROR "inputrelay was signed with\n  ${arguments}\nnot\n  ${expected}")
endif()
message(STATUS "the macOS build compiles, and signs inputrelay")
