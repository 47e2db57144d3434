# zemoral_check_update_path(path what): stops the configuration, naming what,
# unless path can be the update request's path. It goes into the request line
# as it is and into a C string: only the characters of a URL's path (RFC 3986;
# not the semicolon, which would split CMake's list of definitions), a percent
# sign only before two hexadecimal digits, and short enough to leave the query
# room in the 1008-character request target.
function(zemoral_check_update_path path what)
  string(LENGTH "${path}" length)
  if(NOT path MATCHES "^/([-A-Za-z0-9._~!$&()*+,=:@/]|%[0-9A-Fa-f][0-9A-Fa-f])*$" OR length GREATER 512)
    message(FATAL_ERROR "${what} must begin with \"/\" and hold at most 512 characters of a URL path: "
                        "letters, digits and -._~!$&()*+,=:@/ or %XX (no blank, control, quote, ;, ?, # or backslash)")
  endif()
endfunction()
