# The Debian package of the programs: `cpack -G DEB` in the build folder (or
# `cpack --config build/CPackConfig.cmake -B DIR`). The programs go to /usr/bin side by side.
set(CPACK_PACKAGE_NAME vivodo)
set(CPACK_PACKAGE_VENDOR "vivodo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host side of a remote desktop: screen helper, input source tool and viewers")
set(CPACK_PACKAGE_CONTACT "vivodo developers <vivodo@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL programs)
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies from the programs themselves, when dpkg-shlibdeps is there.
find_program(VIVODO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VIVODO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
