# Run by cpack on the staged package: adds the Debian documents and
# compresses what Debian keeps compressed, before the package is made.
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(doc "${stage}/usr/share/doc/zemoral")

# The package's version is the project's: the changelog's top entry must say so.
file(STRINGS "${CPACK_ZEMORAL_DEBIAN_DIR}/changelog" top LIMIT_COUNT 1)
if(NOT top MATCHES "^zemoral \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog starts with \"${top}\", not version ${CPACK_PACKAGE_VERSION}")
endif()

foreach(conffile IN LISTS CPACK_ZEMORAL_CONFFILES)
  if(NOT EXISTS "${stage}${conffile}")
    message(FATAL_ERROR "conffile ${conffile} is not in the package")
  endif()
endforeach()

file(COPY "${CPACK_ZEMORAL_DEBIAN_DIR}/copyright" "${CPACK_ZEMORAL_DEBIAN_DIR}/README.Debian"
  DESTINATION "${doc}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY "${CPACK_ZEMORAL_DEBIAN_DIR}/changelog" DESTINATION "${doc}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Modes as Debian has them, whatever the umask of the checkout or of the build.
foreach(kind d f)
  set(mode 0755)
  if(kind STREQUAL "f")
    set(mode 0644)
  endif()
  execute_process(COMMAND find "${stage}" -type ${kind} -exec chmod ${mode} {} + RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "chmod ${stage}: ${failed}")
  endif()
endforeach()
file(CHMOD "${stage}/usr/sbin/zemoral" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Without a name or time stamp, so that the same input gives the same bytes.
foreach(file "${doc}/changelog" "${stage}/usr/share/man/man8/zemoral.8")
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${file}: ${failed}")
  endif()
endforeach()

# cpack strips the binary; the compiler's notes go too, as in Debian's own packages.
execute_process(COMMAND "${CPACK_ZEMORAL_STRIP}" --remove-section=.comment --remove-section=.note
  "${stage}/usr/sbin/zemoral" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "strip usr/sbin/zemoral: ${failed}")
endif()
