# The Debian package (cpack -G DEB, or cpack --preset deb after a release build): what the
# install rules install, under /usr, with its library dependencies read from the program by
# dpkg-shlibdeps and maintainer scripts that refresh the desktop's caches.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorin-kestrow)
set(CPACK_PACKAGE_VENDOR Quorin)
set(CPACK_PACKAGE_CONTACT "Quorin <desktop@quorin.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorin Kestrow, the team issue tracker, on the desktop")
# Lines of at most 80 characters, as package managers show them on a terminal.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "The Quorin Kestrow web application in a window of its own: sign-in through\n"
       "the system browser, notifications, a launcher badge, quorin-kestrow:// links\n"
       "that open in the window, downloads and self-update.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://kestrow.quorin.app)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(kestrow_scripts ${CMAKE_BINARY_DIR}/package-scripts)
foreach(script postinst postrm)
  configure_file(${CMAKE_SOURCE_DIR}/apps/kestrow/desktop/${script}.in ${kestrow_scripts}/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kestrow_scripts}/postinst ${kestrow_scripts}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# The package's copyright file and Debian changelog. Its version has no Debian revision, so it is
# a native package, whose changelog Policy (12.7) names changelog.gz. The changelog's top entry
# takes the project's version: a new version moves @PROJECT_VERSION@ to an entry of its own above,
# and the entry below it gets its version written out. gzip -n leaves out the name and time, so
# the same changelog always compresses to the same bytes.
include(GNUInstallDirs)
find_program(KESTROW_GZIP gzip REQUIRED)
set(kestrow_changelog ${CMAKE_BINARY_DIR}/package-docs/changelog)
configure_file(${CMAKE_SOURCE_DIR}/apps/kestrow/desktop/changelog.in ${kestrow_changelog} @ONLY)
add_custom_command(
  OUTPUT ${kestrow_changelog}.gz
  COMMAND ${KESTROW_GZIP} -9 -n -k -f ${kestrow_changelog}
  DEPENDS ${kestrow_changelog}
  COMMENT "Compressing the package's changelog"
  VERBATIM)
add_custom_target(kestrow_changelog ALL DEPENDS ${kestrow_changelog}.gz)
install(FILES ${CMAKE_SOURCE_DIR}/apps/kestrow/desktop/copyright ${kestrow_changelog}.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
include(CPack)
