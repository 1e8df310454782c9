# Read by cpack before it packages: a Debian package holds programs under
# /usr, and its unit names them there.
if(NOT CPACK_P2K_CONFIGURED_PREFIX STREQUAL "/usr" OR NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "prom2kivo: refusing to package a tree configured for CMAKE_INSTALL_PREFIX=${CPACK_P2K_CONFIGURED_PREFIX} "
    "(packaging prefix ${CPACK_PACKAGING_INSTALL_PREFIX}); a Debian package needs /usr. "
    "Configure a separate build with -DCMAKE_INSTALL_PREFIX=/usr and run cpack there.")
endif()
