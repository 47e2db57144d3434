# A user's build on a machine without GoogleTest: configuring and building
# give the agent, and asking for the tests there fails with a clear reason.
#   cmake -DSOURCE=<tree> -DWORK=<scratch dir> -DCXX=<compiler> -P without_gtest.cmake
file(REMOVE_RECURSE ${WORK})
set(hidden -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DZEMORAL_GTEST_SOURCE_DIR=${WORK}/no-googletest
           -DCMAKE_CXX_COMPILER=${CXX})

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build ${hidden}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure without GoogleTest failed:\n${out}")
endif()
file(STRINGS ${WORK}/build/CMakeCache.txt testing REGEX "^BUILD_TESTING:")
if(NOT testing STREQUAL "BUILD_TESTING:BOOL=OFF")
  message(FATAL_ERROR "without GoogleTest the tests should be off, the cache has: ${testing}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build -j2
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build without GoogleTest failed:\n${out}")
endif()
execute_process(COMMAND ${WORK}/build/zemoral --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^Tavelmore 12 Zemoral Agent, version 1.1\n")
  message(FATAL_ERROR "the agent built without GoogleTest does not run: ${rc}\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/asked -DBUILD_TESTING=ON ${hidden}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0 OR NOT out MATCHES "GoogleTest is neither")
  message(FATAL_ERROR "asking for the tests without GoogleTest should fail with its reason:\n${out}")
endif()
file(REMOVE_RECURSE ${WORK})
