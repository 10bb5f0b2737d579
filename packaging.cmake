# Installed like a desktop application: the program (and its mount-only part), its menu entry, its icon in the sizes a
# desktop asks for, and the licence of the fonts it carries. `cpack` (scripts/package) turns
# the same rules into a Debian package.
include(GNUInstallDirs)

install(TARGETS kestrelfen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# What "kestrelfen --mount" becomes; found beside the program by the same relative path.
install(TARGETS kestrelfen-mount RUNTIME DESTINATION ${KESTRELFEN_MOUNT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/assets/kestrelfen.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${PROJECT_BINARY_DIR}/ui/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${PROJECT_SOURCE_DIR}/assets/kestrelfen_app_icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME kestrelfen.svg)
install(FILES ${PROJECT_BINARY_DIR}/ui/fonts/OFL.txt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrelfen/fonts RENAME Inconsolata-OFL.txt)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrelfen)
set(CPACK_PACKAGE_VENDOR Kestrelfen)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Use the shared folders of the machines on your local network")
set(CPACK_PACKAGE_DESCRIPTION "Every running copy shares one folder; copies find each other on the local network and mount each other's folders through FUSE, so their files can be used with ordinary tools. A tray program, with a window-less mode for servers.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kestrelfen developers")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries the program links are found by dpkg-shlibdeps; what it only starts or loads
# at run time is named here: fusermount3 for unmounting, the X11 platform plugin for the window,
# the SVG plugins that draw its icons.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3, qt6-qpa-plugins, libqt6svg6")
include(CPack)
