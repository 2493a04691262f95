# The tests of the Windows build run under wine: ctest lists and starts each test program through
# the toolchain's emulator (the wine64 loader), by way of cmake/wine-for-tests, in a wine prefix
# of this build folder's own. The build makes the prefix once, before the first test program.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "The Windows tests run under wine: install wine64 (scripts/install-deps), or build with -DCORVANEL_TESTS=OFF")
endif()
list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 corvanel_wine_loader)
get_filename_component(corvanel_wine_dir ${corvanel_wine_loader} DIRECTORY)
find_program(CORVANEL_WINESERVER NAMES wineserver64 wineserver HINTS ${corvanel_wine_dir} NO_DEFAULT_PATH REQUIRED)

set(CORVANEL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CORVANEL_WINE ${CMAKE_SOURCE_DIR}/cmake/wine-for-tests ${CORVANEL_WINEPREFIX} ${corvanel_wine_loader}
    ${CORVANEL_WINESERVER})

add_custom_command(
  OUTPUT ${CORVANEL_WINEPREFIX}/system.reg
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CORVANEL_WINEPREFIX}
  COMMAND ${CORVANEL_WINE} init
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/wine-for-tests
  COMMENT "Making the wine prefix of the tests"
  VERBATIM)
add_custom_target(wine_prefix DEPENDS ${CORVANEL_WINEPREFIX}/system.reg)

# Registers the tests of a GoogleTest program of the build, listed and run under wine. The list
# is taken when ctest starts, from the program as last built.
function(corvanel_run_under_wine target)
  add_dependencies(${target} wine_prefix)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${CORVANEL_WINE} run)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
