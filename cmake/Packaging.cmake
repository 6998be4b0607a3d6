# Install rules and Debian packages: two components, ostreld (daemon, systemd
# unit, man page, example configuration) and ostreld-core-sim (the simulator
# and its sample data). Build the packages with `cpack -G DEB` in the build
# folder. Safe to include anywhere after project(): the rules that need the
# program targets run when the top directory has been processed.

include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME "ostreld")
if(DEFINED OSTREL_VERSION)
  set(CPACK_PACKAGE_VERSION "${OSTREL_VERSION}")
else()
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()
set(CPACK_PACKAGE_VENDOR "ostreld")
set(CPACK_PACKAGE_CONTACT "ostreld maintainers <ostreld@example.net>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ostreld ostreld-core-sim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")

set(CPACK_DEBIAN_OSTRELD_PACKAGE_NAME "ostreld")
set(CPACK_DEBIAN_OSTRELD_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_OSTRELD_DESCRIPTION "gateway daemon between broadband operations systems and the network core
HTTPS JSON provisioning API, RFC 8908 captive-portal API and health check
in front of the network core service.")
set(CPACK_DEBIAN_OSTRELD_PACKAGE_CONTROL_EXTRA
  "${CMAKE_SOURCE_DIR}/deploy/debian/postinst;${CMAKE_SOURCE_DIR}/deploy/debian/prerm;${CMAKE_SOURCE_DIR}/deploy/debian/postrm")
set(CPACK_DEBIAN_OSTRELD_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_OSTRELD-CORE-SIM_PACKAGE_NAME "ostreld-core-sim")
set(CPACK_DEBIAN_OSTRELD-CORE-SIM_DESCRIPTION "in-memory core service for ostreld demos and benchmarks
Speaks the core's /v0 API from a JSON data set or a synthetic one.")

# Debian ships manual pages compressed.
set(_ostrel_man "${CMAKE_BINARY_DIR}/packaging/ostreld.8.gz")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/packaging")
file(READ "${CMAKE_SOURCE_DIR}/deploy/ostreld.8" _ostrel_man_text)
file(WRITE "${CMAKE_BINARY_DIR}/packaging/ostreld.8" "${_ostrel_man_text}")
file(ARCHIVE_CREATE OUTPUT "${_ostrel_man}" PATHS "${CMAKE_BINARY_DIR}/packaging/ostreld.8"
  FORMAT raw COMPRESSION GZip)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/deploy/ostreld.8")

install(FILES "${CMAKE_SOURCE_DIR}/deploy/ostreld.service" "${CMAKE_SOURCE_DIR}/deploy/ostreld.socket"
  DESTINATION lib/systemd/system COMPONENT ostreld)
install(FILES "${_ostrel_man}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT ostreld)
install(FILES "${CMAKE_SOURCE_DIR}/deploy/config.example.yaml"
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ostreld)
install(FILES "${CMAKE_SOURCE_DIR}/tools/core-sim/sample-data.json"
  DESTINATION ${CMAKE_INSTALL_DATADIR}/ostreld-core-sim COMPONENT ostreld-core-sim)

function(_ostrel_install_programs)
  install(TARGETS ostreld RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ostreld)
  install(TARGETS ostreld-core-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ostreld-core-sim)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _ostrel_install_programs)

include(CPack)
