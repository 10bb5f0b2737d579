# Installed on Windows as one folder: the program, the Qt libraries and plug-ins it loads (from
# beside it), the compiler's runtime libraries, and the licence of the fonts it carries. The
# installer is made from that folder with NSIS's makensis (installer/kestrelfen.nsi).
set(qt_dir ${KESTRELFEN_QT_DIR})
set(runtime_dirs /usr/lib/gcc/x86_64-w64-mingw32/12-posix /usr/x86_64-w64-mingw32/lib)

install(TARGETS kestrelfen RUNTIME DESTINATION .)
foreach(module Core Gui Widgets Network)
    install(FILES ${qt_dir}/bin/Qt6${module}.dll DESTINATION .)
endforeach()
# What Qt loads at run time: the platform, the native look, TLS through Windows' own Schannel,
# and the reader of .ico files.
install(FILES ${qt_dir}/plugins/platforms/qwindows.dll DESTINATION platforms)
install(FILES ${qt_dir}/plugins/styles/qwindowsvistastyle.dll DESTINATION styles)
install(FILES ${qt_dir}/plugins/tls/qschannelbackend.dll DESTINATION tls)
install(FILES ${qt_dir}/plugins/imageformats/qico.dll DESTINATION imageformats)
foreach(library libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    find_file(runtime_${library} ${library} PATHS ${runtime_dirs} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    install(FILES ${runtime_${library}} DESTINATION .)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/ui/fonts/OFL.txt DESTINATION licences RENAME Inconsolata-OFL.txt)

# kf_stage lays the installed folder out in the build folder, where the tests run the program
# as it is installed; kf_installer makes the installer from it.
find_program(MAKENSIS makensis REQUIRED)
set(KESTRELFEN_STAGE ${PROJECT_BINARY_DIR}/stage)
set(KESTRELFEN_INSTALLER ${PROJECT_BINARY_DIR}/kestrelfen-${PROJECT_VERSION}-setup.exe)
add_custom_target(kf_stage
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KESTRELFEN_STAGE}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${KESTRELFEN_STAGE} --strip
    # --strip reaches only what this project builds; the compiler's runtime comes with its symbols.
    COMMAND ${CMAKE_STRIP} --strip-unneeded ${KESTRELFEN_STAGE}/libstdc++-6.dll ${KESTRELFEN_STAGE}/libgcc_s_seh-1.dll
            ${KESTRELFEN_STAGE}/libwinpthread-1.dll
    DEPENDS kestrelfen
    VERBATIM)
add_custom_target(kf_installer
    COMMAND ${MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${KESTRELFEN_STAGE} -DICON=${KESTRELFEN_APP_ICON}
            -DOUTFILE=${KESTRELFEN_INSTALLER} ${PROJECT_SOURCE_DIR}/installer/kestrelfen.nsi
    BYPRODUCTS ${KESTRELFEN_INSTALLER}
    COMMENT "Making the installer ${KESTRELFEN_INSTALLER}"
    VERBATIM)
add_dependencies(kf_installer kf_stage)
