# Run by `cmake --install`: writes quilm-core.pc for the prefix of this install. Given
# QUILM_PC_IN, QUILM_PC_OUT, QUILM_PC_VERSION and the configured QUILM_PC_LIBDIR and
# QUILM_PC_INCLUDEDIR (relative to the prefix, or absolute).
set(QUILM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(var QUILM_PC_LIBDIR QUILM_PC_INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "\${prefix}/${${var}}")
  endif()
endforeach()
configure_file("${QUILM_PC_IN}" "${QUILM_PC_OUT}" @ONLY)
