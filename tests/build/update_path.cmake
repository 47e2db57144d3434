# Which values the build takes as the update request's path: each one is
# handed to the configure-time check on its own, as a bracket argument so
# that no character of it is read by CMake first.
#   cmake -DSOURCE=<tree> -DWORK=<scratch dir> -P update_path.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
string(REPEAT "a" 511 longest)
set(taken "/dyn/dyndns.php" "/nic/update" "/" "/a-b_c.d~e/!$&()*+,=:@%4a/%FF" "/${longest}")
set(refused "" "nic/update" "/a b" "/a\"b" "/a'b" "/a?b" "/a#b" "/a\\b" "/a%4" "/a%zz" "/a\tb" "/a\nb" "/a<b>"
            "/${longest}b")
# "/a;b" cannot stand in a list: it is checked by itself below.

function(check path expect_taken)
  string(LENGTH "${path}" length)
  file(WRITE ${WORK}/one.cmake "include(${SOURCE}/cmake/update_path.cmake)\n"
                                "zemoral_check_update_path([==[${path}]==] ZEMORAL_UPDATE_PATH)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${WORK}/one.cmake RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(expect_taken AND NOT rc EQUAL 0)
    message(FATAL_ERROR "the path [${path}] (${length} characters) was refused:\n${out}")
  elseif(NOT expect_taken AND (rc EQUAL 0 OR NOT out MATCHES "ZEMORAL_UPDATE_PATH must begin with"))
    message(FATAL_ERROR "the path [${path}] (${length} characters) was taken, or refused without the reason:\n${out}")
  endif()
endfunction()

foreach(path IN LISTS taken)
  check("${path}" ON)
endforeach()
foreach(path IN LISTS refused)
  check("${path}" OFF)
endforeach()
check("/a\;b" OFF)
