# Install rules: headers, the two shared libraries, the CMake package
# (find_package(Ostrel) -> Ostrel::ostrel, Ostrel::ostrel_platform) and ostrel.pc.
# Headers keep their folders, so installed code includes them as in the tree:
# "Platform/Diag.h", "Lua/lua.h" (or "lua.h"), "Ostrel/Ostrel.h".
include(CMakePackageConfigHelpers)

install(FILES ${OSTREL_PLATFORM_HEADERS} DESTINATION ${OSTREL_INSTALL_INCLUDEDIR}/Platform)

set(ostrel_export_targets ostrel_platform)
if(TARGET ostrel)
    list(APPEND ostrel_export_targets ostrel)
    install(FILES ${OSTREL_LUA_PUBLIC_HEADERS} DESTINATION ${OSTREL_INSTALL_INCLUDEDIR}/Lua)
    install(FILES ${OSTREL_LIBRARY_HEADERS} DESTINATION ${OSTREL_INSTALL_INCLUDEDIR}/Ostrel)
endif()

install(TARGETS ${ostrel_export_targets}
    EXPORT OstrelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(OSTREL_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)
install(EXPORT OstrelTargets
    NAMESPACE Ostrel::
    FILE OstrelTargets.cmake
    DESTINATION ${OSTREL_CMAKE_INSTALL_DIR})

configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/OstrelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/OstrelConfig.cmake
    INSTALL_DESTINATION ${OSTREL_CMAKE_INSTALL_DIR})
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/OstrelConfig.cmake
    ${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
    DESTINATION ${OSTREL_CMAKE_INSTALL_DIR})

# pkg-config: "ostrel" gives the library, the host services and the include folders.
if(TARGET ostrel)
    set(OSTREL_PC_LIBS "-lostrel -lostrel_platform")
else()
    set(OSTREL_PC_LIBS "-lostrel_platform")
endif()
# The prefix is found from the .pc file's own place, so that an install with
# --prefix (or a copied install tree) gives the right folders.
file(RELATIVE_PATH OSTREL_PC_PREFIX_FROM_PCDIR "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" OSTREL_PC_PREFIX_FROM_PCDIR "${OSTREL_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/ostrel.pc.in ${PROJECT_BINARY_DIR}/ostrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
