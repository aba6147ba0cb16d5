# Installation (cmake --install) and the Debian package (cpack -G DEB).
#
# Under the prefix: bin/ (orvane, orvane-client), lib/orvane/zelvik/ (the bundled solver, laid
# out as discovery expects), share/orvane/site/ and lib/systemd/system/orvane.service. The
# configuration file and the unit name those paths; packaging/install-config.cmake writes them
# at install time and says where the configuration and the state go.

file(RELATIVE_PATH zelvik_bin_subdir ${ZELVIK_HOME} ${ZELVIK_BIN_DIR})
install(TARGETS orvane orvane-client RUNTIME DESTINATION bin)
install(TARGETS zelvikpipe resform zelvik RUNTIME DESTINATION lib/orvane/${zelvik_bin_subdir})
# Built by the orvane_site target, which every build of orvane runs.
install(DIRECTORY ${ORVANE_SITE_DIR}/ DESTINATION share/orvane/site)
install(CODE "set(ORVANE_PACKAGING_DIR \"${PROJECT_SOURCE_DIR}/packaging\")
              set(ORVANE_STAGING_DIR \"${CMAKE_BINARY_DIR}/packaging\")")
install(SCRIPT packaging/install-config.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_CONTACT "Orvane developers <orvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "optimization server for LP and MIP problems")
set(CPACK_PACKAGE_DESCRIPTION
    "Clients upload LP/MIP problems over HTTP(S); the server stores each as a job, runs the \
bundled solver on it (COIN-OR CBC/CLP) and returns the solution, the log and the outcome codes. \
Includes the command-line client orvane-client and a web site.")
# The package installs into /usr; DESTDIR staging lets the install script see that prefix and
# place the configuration in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # orvane_<version>_<arch>.deb
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The runtime libraries come from what the binaries link (dpkg-shlibdeps); postinst needs adduser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/zelvik/orvane.conf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm ${CMAKE_BINARY_DIR}/packaging/conffiles)
include(CPack)
