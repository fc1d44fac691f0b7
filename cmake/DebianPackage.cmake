# The Debian package of the lookup service (release preset):
#   cpack --preset deb
# makes build/packages/corvane-server_<version>_amd64.deb from this build's
# install (dist/CMakeLists.txt and the programs' install rules) under /usr:
# /etc/default/corvane-server as a conffile, the units in /usr/lib/systemd/system,
# dependencies from the binaries (dpkg-shlibdeps) and iso-codes, and the
# maintainer scripts of dist/debian (systemd reloads; nothing starts on install).
set(debian ${CMAKE_SOURCE_DIR}/dist/debian)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-server)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "IP address location lookup service (Corvane)
Answers where an IP address is located over HTTP, in GBK text for the Corvane
Windows tool or in JSON, with access keys, daily quotas, health probes and
Prometheus metrics. Ships the systemd units and the scripts that fetch and
update the location data (DB-IP Lite City, ASN ranges) and build its table of
Chinese city names.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Country and region names; the data scripts need node, npm, curl and openssl,
# but the service runs without them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iso-codes")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nodejs, npm, curl, openssl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian}/conffiles ${debian}/postinst ${debian}/prerm ${debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Installed with DESTDIR under the real prefix, so the units and the
# configuration name /usr and /etc, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageChecksums.cmake)
include(CPack)
