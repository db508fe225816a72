# What `cmake --install` puts where, and the packages cpack makes of it: a
# Debian package on Linux; on Windows a .zip of zevirez.exe, zevirez-pack.exe,
# the README, the examples and the man pages as text.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME zevirez)
set(CPACK_PACKAGE_VENDOR "ZEVirez")
set(CPACK_PACKAGE_CONTACT "ZEVirez developers <zevirez@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Reprograms VX1-family controllers through their bootloader over UDP or USB HID")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS zevirez zevirez-pack RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples)
  set(CPACK_GENERATOR ZIP)
  if(ZEVIREZ_MINGW_ARCH STREQUAL "x86_64")
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  include(CPack)
  return()
endif()

install(TARGETS zevirez zevirez-sim zevirez-pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/dist/zevirez.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zevirez)
# Below the prefix, so that the package puts it in /usr/lib/udev/rules.d.
install(FILES ${PROJECT_SOURCE_DIR}/dist/70-zevirez.rules DESTINATION lib/udev/rules.d)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# libc and zlib, as dpkg-shlibdeps finds them in the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# `recover` loads libcurl when it runs and trusts the system's CA store; every
# other command works without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
include(CPack)
