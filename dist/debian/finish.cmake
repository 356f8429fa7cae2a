# Runs inside cpack on the staged package, after the install rules and before the .deb is
# made: what dh_compress and dh_installdocs would do for a package built the Debian way.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/${CPACK_MURMURINO_DOCDIR}")

file(GLOB pages "${root}/${CPACK_MURMURINO_MANDIR}/man1/*.1")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(COPY "${CPACK_MURMURINO_DIST_DIR}/debian/copyright" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(DEB_VERSION "${CPACK_PACKAGE_VERSION}")
string(TIMESTAMP DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${CPACK_MURMURINO_DIST_DIR}/debian/changelog.in" "${doc}/changelog" @ONLY)
execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
