# Run when the files are installed (install(SCRIPT), also under cpack): writes the
# configuration file and the systemd unit, which name the installed paths absolutely, for the
# prefix of that moment (cmake --install --prefix changes it after configuration).
#
# With the prefix /usr (the Debian package) the configuration goes to /etc/zelvik and the state
# to /var/lib/orvane; with any other prefix both stay under it: <prefix>/etc/zelvik/orvane.conf
# is where the binary looks by default, and <prefix>/var/lib/orvane is made here.
# Input: ORVANE_PACKAGING_DIR (these templates), ORVANE_STAGING_DIR (scratch space).

set(ORVANE_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(ORVANE_PREFIX STREQUAL "/usr")
  set(ORVANE_CONF_DIR /etc/zelvik)
  set(ORVANE_STATE_DIR /var/lib/orvane)
  # systemd makes /var/lib/orvane for the service user (the package's postinst does too).
  set(ORVANE_STATE_DIRECTORY_SETTING "StateDirectory=orvane")
else()
  set(ORVANE_CONF_DIR "${ORVANE_PREFIX}/etc/zelvik")
  set(ORVANE_STATE_DIR "${ORVANE_PREFIX}/var/lib/orvane")
  set(ORVANE_STATE_DIRECTORY_SETTING "")
  # The records hold password digests: the state is the owner's alone.
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${ORVANE_STATE_DIR}")
  file(CHMOD "$ENV{DESTDIR}${ORVANE_STATE_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
       OWNER_EXECUTE)
endif()

configure_file("${ORVANE_PACKAGING_DIR}/orvane.conf.in" "${ORVANE_STAGING_DIR}/orvane.conf" @ONLY)
configure_file("${ORVANE_PACKAGING_DIR}/orvane.service.in" "${ORVANE_STAGING_DIR}/orvane.service"
               @ONLY)
file(INSTALL DESTINATION "${ORVANE_CONF_DIR}" TYPE FILE FILES "${ORVANE_STAGING_DIR}/orvane.conf")
file(INSTALL DESTINATION "${ORVANE_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${ORVANE_STAGING_DIR}/orvane.service")
