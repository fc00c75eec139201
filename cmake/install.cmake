# What `cmake --install` puts in place: the shared library with its versioned name, the two public
# headers under <includedir>/quilm, a pkg-config file, a CMake package with the target
# quilm::core, and (QUILM_INSTALL_TOOLS) the example host and the local sync server. Tests,
# benchmarks and the static module libraries stay in the build tree.

include(CMakePackageConfigHelpers)

set(QUILM_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/quilm_core")
# Under a folder of their own: "drovane.h" beside every other package's headers would be a name
# free for anyone to take. quilm_core.h includes "drovane.h", so both live there.
set(QUILM_INSTALL_HEADERDIR "${CMAKE_INSTALL_INCLUDEDIR}/quilm")

install(TARGETS quilm_core EXPORT quilm_coreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${QUILM_INSTALL_HEADERDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quilm_core.h ${PROJECT_SOURCE_DIR}/include/drovane.h
  DESTINATION ${QUILM_INSTALL_HEADERDIR})

# The package file resolves every path from its own location, so an installed tree may move.
install(EXPORT quilm_coreTargets NAMESPACE quilm:: FILE quilm_coreTargets.cmake
  DESTINATION ${QUILM_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quilm_coreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quilm_coreConfig.cmake INSTALL_DESTINATION ${QUILM_INSTALL_CMAKEDIR})
# The soname carries the major version only: every 0.x release is one ABI to its hosts.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quilm_coreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quilm_coreConfig.cmake
  ${PROJECT_BINARY_DIR}/quilm_coreConfigVersion.cmake DESTINATION ${QUILM_INSTALL_CMAKEDIR})

# The prefix is known only when installing (`cmake --install --prefix` overrides the configured
# one), so the .pc file is written then, from the prefix the install actually uses.
set(QUILM_PC_OUT ${PROJECT_BINARY_DIR}/pkgconfig/quilm-core.pc)
install(CODE "
  set(QUILM_PC_IN \"${CMAKE_CURRENT_LIST_DIR}/quilm-core.pc.in\")
  set(QUILM_PC_OUT \"${QUILM_PC_OUT}\")
  set(QUILM_PC_VERSION \"${PROJECT_VERSION}\")
  set(QUILM_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QUILM_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/write_pc.cmake\")
")
install(FILES ${QUILM_PC_OUT} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(QUILM_INSTALL_TOOLS)
  foreach(tool quilm-host quilm-sync-server)
    if(TARGET ${tool})
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
endif()
