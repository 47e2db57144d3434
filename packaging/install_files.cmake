# Run by `cmake --install` (and by cpack): writes the install prefix's paths
# into the man page and the units, then installs them and the logrotate snippet.

# Absolute: as given; relative: under the prefix.
function(zemoral_under_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

zemoral_under_prefix(ZEMORAL_SBINDIR "${ZEMORAL_REL_SBINDIR}")
zemoral_under_prefix(ZEMORAL_DOCDIR "${ZEMORAL_REL_DOCDIR}")
zemoral_under_prefix(ZEMORAL_MANDIR "${ZEMORAL_REL_MANDIR}")
# A system prefix keeps its configuration in /etc and its units in /lib.
if(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
  set(ZEMORAL_UNITDIR "/lib/systemd/system")
  if(IS_ABSOLUTE "${ZEMORAL_REL_SYSCONFDIR}")
    set(ZEMORAL_SYSCONFDIR "${ZEMORAL_REL_SYSCONFDIR}")
  else()
    set(ZEMORAL_SYSCONFDIR "/${ZEMORAL_REL_SYSCONFDIR}")
  endif()
else()
  set(ZEMORAL_UNITDIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  zemoral_under_prefix(ZEMORAL_SYSCONFDIR "${ZEMORAL_REL_SYSCONFDIR}")
endif()

configure_file("${ZEMORAL_SOURCE_DIR}/zemoral.8.in" "${ZEMORAL_BINARY_DIR}/zemoral.8" @ONLY)
foreach(name zemoral.service zemoral@.service)
  file(READ "${ZEMORAL_SOURCE_DIR}/${name}" unit)
  string(REPLACE "ExecStart=/usr/sbin/zemoral " "ExecStart=${ZEMORAL_SBINDIR}/zemoral " unit "${unit}")
  file(WRITE "${ZEMORAL_BINARY_DIR}/${name}" "${unit}")
endforeach()

file(INSTALL DESTINATION "${ZEMORAL_MANDIR}/man8" TYPE FILE FILES "${ZEMORAL_BINARY_DIR}/zemoral.8")
file(INSTALL DESTINATION "${ZEMORAL_UNITDIR}" TYPE FILE
  FILES "${ZEMORAL_BINARY_DIR}/zemoral.service" "${ZEMORAL_BINARY_DIR}/zemoral@.service")
file(INSTALL DESTINATION "${ZEMORAL_SYSCONFDIR}/logrotate.d" TYPE FILE
  RENAME zemoral FILES "${ZEMORAL_SOURCE_DIR}/zemoral.logrotate")
