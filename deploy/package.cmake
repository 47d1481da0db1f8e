# Install rules and the Debian package (make package): the program, its systemd unit, its
# manual page, the copyright file and the changelog, with debhelper-style maintainer scripts.
include(GNUInstallDirs)

set(chirp_deploy ${CMAKE_SOURCE_DIR}/deploy)
set(chirp_docs ${CMAKE_BINARY_DIR}/docs)
# Debian keeps manual pages and changelogs compressed, with no name or time stamp inside.
add_custom_command(
  OUTPUT ${chirp_docs}/chirp.1.gz ${chirp_docs}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${chirp_docs}
  COMMAND gzip -9n < ${chirp_deploy}/chirp.1 > ${chirp_docs}/chirp.1.gz
  COMMAND gzip -9n < ${chirp_deploy}/changelog > ${chirp_docs}/changelog.gz
  DEPENDS ${chirp_deploy}/chirp.1 ${chirp_deploy}/changelog
  VERBATIM)
add_custom_target(chirp_docs ALL DEPENDS ${chirp_docs}/chirp.1.gz ${chirp_docs}/changelog.gz)

# Failure reports name file and line for each frame, so the line tables ship too: beside a
# stripped program, in the place its debug link is looked up (/usr/lib/debug/<its path>).
set(chirp_split ${CMAKE_BINARY_DIR}/split)
add_custom_command(
  OUTPUT ${chirp_split}/chirp ${chirp_split}/chirp.debug
  COMMAND ${CMAKE_COMMAND} -E make_directory ${chirp_split}
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:chirp> ${chirp_split}/chirp.debug
  COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded --add-gnu-debuglink=${chirp_split}/chirp.debug
          $<TARGET_FILE:chirp> ${chirp_split}/chirp
  DEPENDS chirp
  VERBATIM)
add_custom_target(chirp_split ALL DEPENDS ${chirp_split}/chirp ${chirp_split}/chirp.debug)

install(PROGRAMS ${chirp_split}/chirp DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${chirp_split}/chirp.debug DESTINATION lib/debug/usr/${CMAKE_INSTALL_BINDIR})
# The unit's place on Debian whatever the prefix: systemd reads /lib/systemd/system.
install(FILES ${chirp_deploy}/chirp.service DESTINATION /lib/systemd/system)
install(FILES ${chirp_docs}/chirp.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${chirp_deploy}/copyright ${chirp_docs}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME chirp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small, fast HTTP/1.1 service answering GET /ping")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "chirp answers GET /ping with a small JSON object, redirects /ping/ to /ping
and answers every other request 404. It writes one access-log line per request
to standard output, reports failures in handlers on standard error, and is
configured by the environment variables PORT and CHIRP_MODE. The package ships
a hardened systemd unit, chirp.service, listening on port 8080.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "chirp maintainers <maintainers@users.noreply.c-seed-18412855.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Appended to what dpkg-shlibdeps finds: the maintainer scripts call deb-systemd-helper.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${chirp_deploy}/debian/postinst ${chirp_deploy}/debian/prerm ${chirp_deploy}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
