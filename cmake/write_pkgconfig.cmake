# SPDX-License-Identifier: MIT
# Writes kestrim21.pc at install time, for the prefix being installed to.
# Set by the caller: KESTRIM_PC_VERSION, KESTRIM_PC_LIBDIR and
# KESTRIM_PC_INCLUDEDIR (relative to the prefix, or absolute), KESTRIM_PC_OUT.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${KESTRIM_PC_${kind}}")
    set(KESTRIM_PC_${kind}_VALUE "${KESTRIM_PC_${kind}}")
  else()
    set(KESTRIM_PC_${kind}_VALUE "\${prefix}/${KESTRIM_PC_${kind}}")
  endif()
endforeach()
set(KESTRIM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/kestrim21.pc.in" "${KESTRIM_PC_OUT}" @ONLY)
