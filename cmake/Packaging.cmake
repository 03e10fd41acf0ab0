# Installation layout and the Debian packages (`make package`, CPack's DEB generator).
#
#   bin/quorvel, bin/settingsmerge      launchers: the program folder is the user's own
#                                       ($XDG_DATA_HOME/quorvel unless QUORVEL_HOME names another)
#   lib/quorvel/                        the executables of the two, components/ and schemas (a link to
#                                       share/quorvel/schemas): what the program finds beside itself
#   bin/storeadd                        needs no program folder
#   bin/bureau-service                  the package quorvel-bureau-service
# The machine-wide certificate stores (/var/lib/quorvel/certstores) are made by the maintainer scripts.
include(GNUInstallDirs)
set(QV_INSTALL_PRIVATEDIR lib/quorvel)
set(QV_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(QV_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

foreach(tool quorvel settingsmerge)
    set(QV_LAUNCHED ${tool})
    configure_file(${QV_PACKAGING_DIR}/launcher.in ${QV_PACKAGING_OUT}/bin/${tool} @ONLY)
    install(PROGRAMS ${QV_PACKAGING_OUT}/bin/${tool} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quorvel)
endforeach()

install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/schemas/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel/schemas
        COMPONENT quorvel FILES_MATCHING PATTERN "*.xsd")
file(MAKE_DIRECTORY ${QV_PACKAGING_OUT}/link)
file(CREATE_LINK ../../share/quorvel/schemas ${QV_PACKAGING_OUT}/link/schemas SYMBOLIC)
install(FILES ${QV_PACKAGING_OUT}/link/schemas DESTINATION ${QV_INSTALL_PRIVATEDIR} COMPONENT quorvel)

install(FILES ${QV_PACKAGING_DIR}/quorvel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT quorvel)
foreach(size 16 24 32 48 64 128 256)
    install(FILES ${QV_PACKAGING_DIR}/icons/quorvel-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME quorvel.png
            COMPONENT quorvel)
endforeach()
install(FILES ${QV_PACKAGING_DIR}/icons/quorvel.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT quorvel)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/make-demo-pki.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvel/examples
        COMPONENT quorvel)

# Manual pages and changelogs are installed compressed, as Debian expects; gzip -n keeps the bytes
# independent of the build time.
find_program(QV_GZIP gzip REQUIRED)
configure_file(${QV_PACKAGING_DIR}/changelog.in ${QV_PACKAGING_OUT}/changelog @ONLY)
set(QV_COMPRESSED)
function(qv_compressed source output)
    add_custom_command(OUTPUT ${output} COMMAND ${QV_GZIP} -9nc ${source} > ${output} DEPENDS ${source} VERBATIM)
    set(QV_COMPRESSED ${QV_COMPRESSED} ${output} PARENT_SCOPE)
endfunction()
set(QV_MAN_quorvel quorvel settingsmerge storeadd)
set(QV_MAN_bureau bureau-service)
foreach(component quorvel bureau)
    foreach(page ${QV_MAN_${component}})
        qv_compressed(${CMAKE_SOURCE_DIR}/docs/man/${page}.1 ${QV_PACKAGING_OUT}/man/${page}.1.gz)
        install(FILES ${QV_PACKAGING_OUT}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
                COMPONENT ${component})
    endforeach()
endforeach()
qv_compressed(${QV_PACKAGING_OUT}/changelog ${QV_PACKAGING_OUT}/changelog.gz)
add_custom_target(packaging_files ALL DEPENDS ${QV_COMPRESSED})
foreach(package quorvel quorvel-bureau-service)
    set(component quorvel)
    if(package STREQUAL quorvel-bureau-service)
        set(component bureau)
    endif()
    install(FILES ${QV_PACKAGING_DIR}/copyright ${QV_PACKAGING_OUT}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "Quorvel Software")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL quorvel bureau)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvel Software <packages@quorvel.example.org>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the executables link come from dpkg-shlibdeps; the SQLite driver of Qt and the GOST
# engine are loaded at run time, so no link names them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_QUORVEL_PACKAGE_NAME quorvel)
set(CPACK_DEBIAN_QUORVEL_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_QUORVEL_PACKAGE_DEPENDS "libqt6sql6-sqlite, libengine-gost-openssl")
set(CPACK_DEBIAN_QUORVEL_PACKAGE_SUGGESTS "openssl")
set(CPACK_DEBIAN_QUORVEL_PACKAGE_CONTROL_EXTRA ${QV_PACKAGING_DIR}/postinst ${QV_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_QUORVEL_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_QUORVEL_DESCRIPTION
    "lender's client for credit-history exchange with a credit bureau
Quorvel keeps a lender's credit-history records as XML in a local table,
checks them against the bureau's schemas, signs them with GOST signatures
and exchanges them with the bureau's SOAP service over GOST TLS.

This package holds the program, its signature and communication
components, the bureau's record schemas and the command-line tools
settingsmerge and storeadd.")
set(CPACK_DEBIAN_BUREAU_PACKAGE_NAME quorvel-bureau-service)
set(CPACK_DEBIAN_BUREAU_PACKAGE_SECTION net)
set(CPACK_DEBIAN_BUREAU_PACKAGE_DEPENDS "libengine-gost-openssl")
set(CPACK_DEBIAN_BUREAU_PACKAGE_RECOMMENDS "quorvel")
set(CPACK_COMPONENT_BUREAU_DESCRIPTION
    "credit bureau's input service for testing Quorvel
bureau-service answers Quorvel's SOAP requests over GOST TLS on the loopback
interface, with its state in SQLite. It stands in for a credit bureau in
tests, demonstrations and load runs; lenders do not need it.")
include(CPack)
