# The Debian package, built by `make deb` (cpack -G DEB in the build
# directory) from the build as configured: its host, port and TLS setting.
# It installs under /usr, with DESTDIR so that the install rules see the
# package's prefix; Depends comes from the binary (dpkg-shlibdeps).
set(ZEMORAL_DEB_MAINTAINER "Zemoral Agent maintainers <maintainers@zemoral.example.org>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zemoral)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZEMORAL_DEB_MAINTAINER}")
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "agent that keeps one dynamic DNS record up to date")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "An unattended agent that sends one HTTP or HTTPS update request with Basic
authentication to a dynamic DNS update service, once, every few hours or
when the host's address changes, reads the whole reply and logs every
step. A watchdog cancels any network call stuck for 30 seconds, so it
never hangs.

The systemd units (zemoral, and zemoral@NAME for further records) are
installed but neither enabled nor started: each needs its configuration in
/etc/zemoral first (see README.Debian and zemoral(8)).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A TLS build that trusts the system's authorities needs them installed.
if(ZEMORAL_TLS AND ZEMORAL_CA_FILE STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS ca-certificates)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The maintainer scripts stop the agents before a removal and make a purge
# remove their configurations and state directories.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/debian/conffiles
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/debian/conffiles CPACK_ZEMORAL_CONFFILES)
# Adds the Debian documents and compresses what Debian keeps compressed.
set(CPACK_ZEMORAL_DEBIAN_DIR ${CMAKE_CURRENT_SOURCE_DIR}/debian)
set(CPACK_ZEMORAL_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/deb_stage.cmake)
include(CPack)
