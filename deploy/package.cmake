# Install rules and the Debian packages (make package): chirp, with the program, its systemd
# unit, its manual page, the copyright file and the changelog, with debhelper-style maintainer
# scripts; and chirp-dbgsym, the program's full debug information, as Debian builds one.
# Only a plain release build packages: sanitized ones and the line-tables build below do not.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR CHIRP_SANITIZE OR CHIRP_LINE_TABLES_BUILD)
  return()
endif()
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

# Failure reports name file and line for each frame, so the shipped program keeps its line
# tables: the same sources built again in a folder of their own with -g1 (code and hardening as
# here), whenever the program here changes. deploy/split-debug checks that both are the same
# code, strips the one and takes the full debug information from the other, for chirp-dbgsym.
set(chirp_lines ${CMAKE_BINARY_DIR}/lines)
set(chirp_split ${CMAKE_BINARY_DIR}/split)
add_custom_command(
  OUTPUT ${chirp_lines}/chirp
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR} -B ${chirp_lines} -DCMAKE_BUILD_TYPE=Release
          -DCHIRP_DEBUG_INFO=-g1 -DCHIRP_LINE_TABLES_BUILD=ON -DBUILD_TESTING=OFF -DCHIRP_BENCH=OFF
          -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCHIRP_HARDEN=${CHIRP_HARDEN} --log-level=WARNING
  COMMAND ${CMAKE_COMMAND} --build ${chirp_lines} --target chirp
  DEPENDS chirp
  COMMENT "Building chirp again with line tables alone (-g1)"
  VERBATIM)
add_custom_command(
  OUTPUT ${chirp_split}/chirp
  COMMAND ${chirp_deploy}/split-debug ${CMAKE_OBJCOPY} $<TARGET_FILE:chirp> ${chirp_lines}/chirp ${chirp_split}
  DEPENDS chirp ${chirp_lines}/chirp ${chirp_deploy}/split-debug
  VERBATIM)
add_custom_target(chirp_split ALL DEPENDS ${chirp_split}/chirp)

install(PROGRAMS ${chirp_split}/chirp DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(DIRECTORY ${chirp_split}/debug/ DESTINATION lib/debug COMPONENT dbgsym)
# Lintian calls any program with debug sections unstripped; this one keeps its line tables on
# purpose, and says so where lintian reads it.
install(FILES ${chirp_deploy}/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME chirp COMPONENT program)
# The unit's place on Debian whatever the prefix: systemd reads /lib/systemd/system.
install(FILES ${chirp_deploy}/chirp.service DESTINATION /lib/systemd/system COMPONENT program)
install(FILES ${chirp_docs}/chirp.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES ${chirp_deploy}/copyright ${chirp_docs}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT program)
# As in Debian's dbgsym packages, their documentation is the program's (which they depend on).
file(MAKE_DIRECTORY ${chirp_docs}/dbgsym)
file(CREATE_LINK chirp ${chirp_docs}/dbgsym/chirp-dbgsym SYMBOLIC)
install(DIRECTORY ${chirp_docs}/dbgsym/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc COMPONENT dbgsym)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME chirp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "chirp maintainers <maintainers@users.noreply.c-seed-18412855.example>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# One package per component: chirp_<version>_<arch>.deb and chirp-dbgsym_<version>_<arch>.deb.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program dbgsym)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME chirp)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "small, fast HTTP/1.1 service answering GET /ping
chirp answers GET /ping with a small JSON object, redirects /ping/ to /ping
and answers every other request 404. It writes one access-log line per request
to standard output, reports failures in handlers on standard error, and is
configured by the environment variables PORT and CHIRP_MODE. The package ships
a hardened systemd unit, chirp.service, listening on port 8080.")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
# Appended to what dpkg-shlibdeps finds: the maintainer scripts call deb-systemd-helper.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_CONTROL_EXTRA
    ${chirp_deploy}/debian/postinst ${chirp_deploy}/debian/prerm ${chirp_deploy}/debian/postrm)

# As dh_strip makes them: section debug, for exactly this build of chirp, marked as built.
set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME chirp-dbgsym)
set(CPACK_COMPONENT_DBGSYM_DESCRIPTION "debug symbols for chirp")
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "chirp (= ${PROJECT_VERSION})")
include(CPack)
