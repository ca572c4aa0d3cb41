# Installation of mivra and libvexa, and the tests that build against the
# installed tree.
#
# Layout under the prefix:
#   bin/mivra
#   include/libvexa.h
#   <libdir>/libvexa.a
#   <libdir>/libvexa.so -> libvexa.so.<major> -> libvexa.so.<version>
#   <libdir>/pkgconfig/libvexa.pc
#   <libdir>/cmake/libvexa/libvexaConfig.cmake, libvexaConfigVersion.cmake
#   share/man/man1/mivra.1
#
# The shared library exports exactly the names that include/libvexa.h
# declares.  Internal functions share the vx_ prefix with the public ones,
# so no pattern can tell them apart: a version script listing the public
# names is generated from the header whenever the header changes, and
# everything else in the library stays local.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# ---- The shared library --------------------------------------------------

# Made of the same objects as the static library (vexa_objects, compiled
# position-independent), so the two cannot drift apart.
set(VX_EXPORTS_MAP ${CMAKE_CURRENT_BINARY_DIR}/libvexa.map)
add_custom_command(
  OUTPUT ${VX_EXPORTS_MAP}
  COMMAND ${CMAKE_COMMAND}
          -DHEADER=${CMAKE_CURRENT_SOURCE_DIR}/include/libvexa.h
          -DOUT=${VX_EXPORTS_MAP}
          -DCC=${CMAKE_C_COMPILER}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/exports.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/include/libvexa.h
          ${CMAKE_CURRENT_SOURCE_DIR}/cmake/exports.cmake
  COMMENT "Listing the public names of libvexa.h for the shared library"
  VERBATIM)

add_library(vexa_shared SHARED $<TARGET_OBJECTS:vexa_objects> ${VX_EXPORTS_MAP})
target_link_options(vexa_shared PRIVATE "LINKER:--version-script=${VX_EXPORTS_MAP}")
set_target_properties(vexa_shared PROPERTIES
  OUTPUT_NAME vexa
  LINKER_LANGUAGE CXX
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${VX_EXPORTS_MAP})

# ---- What the installed library asks of a program that links it ----------

# The library is C++ behind a C header: a C program linking the static
# library needs the C++ runtime (the shared one records it itself).  A
# sanitizer build's library needs the sanitizer runtimes in the program, and
# ASan's must come first, so those go with both libraries.
set(VX_PC_LIBS_PRIVATE "-lstdc++")
set(VX_PC_LIBS_EXTRA "")
set(VX_PKG_LINK_OPTIONS "")
if(VX_SANITIZE)
  set(VX_PC_LIBS_EXTRA " -fsanitize=address,undefined")
  set(VX_PKG_LINK_OPTIONS "-fsanitize=address,undefined")
endif()

# ---- Install rules ---------------------------------------------------------

install(TARGETS mivra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vexa vexa_shared
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/libvexa.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The page carries the project version in its title line; the build writes
# it to <build>/man/mivra.1, which `man -l` reads in place.
configure_file(man/mivra.1.in ${CMAKE_CURRENT_BINARY_DIR}/man/mivra.1 @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/mivra.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The .pc file names the prefix given to `cmake --install --prefix`, not the
# one configured, so it is written when installing.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(VX_PC_LIBDIR "\${exec_prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(VX_PREFIX "@VX_PREFIX@")  # left for the install step to fill in
configure_file(cmake/libvexa.pc.in ${CMAKE_CURRENT_BINARY_DIR}/libvexa.pc.in @ONLY)
install(CODE "
  file(READ \"${CMAKE_CURRENT_BINARY_DIR}/libvexa.pc.in\" vx_pc)
  string(REPLACE \"@VX_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" vx_pc \"\${vx_pc}\")
  file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/pc/libvexa.pc\" \"\${vx_pc}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"${CMAKE_CURRENT_BINARY_DIR}/pc/libvexa.pc\")")

# find_package(libvexa) gives libvexa::vexa (static) and
# libvexa::vexa_shared; the paths inside are relative to the installed file.
set(VX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/libvexa)
configure_package_config_file(cmake/libvexaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/libvexaConfig.cmake
  INSTALL_DESTINATION ${VX_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
# 0.x: a different minor version may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/libvexaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/libvexaConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/libvexaConfigVersion.cmake
        DESTINATION ${VX_INSTALL_CMAKEDIR})

# ---- Tests -----------------------------------------------------------------

if(BUILD_TESTING)
  # The embedding example, linked like c_api_test: a C program over the
  # static library, with the C++ runtime.
  add_executable(memdelta examples/memdelta.c)
  target_link_libraries(memdelta PRIVATE vexa)
  set_target_properties(memdelta PROPERTIES LINKER_LANGUAGE CXX)
  add_test(NAME memdelta COMMAND memdelta)

  # Installs this tree into a temporary prefix and builds the example
  # against it from outside, through pkg-config and through find_package.
  add_test(NAME install
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/install_test.sh
            ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}
            ${CMAKE_C_COMPILER} ${CMAKE_GENERATOR} ${CMAKE_INSTALL_LIBDIR}
            ${PROJECT_VERSION})
  set_tests_properties(install PROPERTIES SKIP_RETURN_CODE 77)
endif()
