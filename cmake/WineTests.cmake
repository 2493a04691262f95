# The tests of the Windows build run under wine: ctest lists and starts each test program through
# the toolchain's emulator (the wine64 loader), by way of cmake/wine-for-tests, in a wine prefix
# of this build folder's own. The build makes the prefix once, before the first test program.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "The Windows tests run under wine: install wine64 (scripts/install-deps test), or build with -DCORVANEL_TESTS=OFF")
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

# The test certificate authority: the tests' local backup hosts sign their certificates with it,
# and the prefix's "ROOT" store trusts it (tests/windows/trust-test-authority, through the
# Windows program add-root-certificate). Set up by a test that every Windows test requires, so
# that a certificate past its two days is made again.
set(CORVANEL_TEST_AUTHORITY ${CMAKE_BINARY_DIR}/test-authority)
add_executable(add-root-certificate ${CMAKE_SOURCE_DIR}/tests/windows/add-root-certificate.cpp)
target_link_libraries(add-root-certificate PRIVATE crypt32)
add_dependencies(add-root-certificate wine_prefix)
add_test(NAME windows_test_authority
         COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/trust-test-authority ${CORVANEL_TEST_AUTHORITY}
                 $<TARGET_FILE:add-root-certificate> ${CORVANEL_WINE} run)
set_tests_properties(windows_test_authority PROPERTIES FIXTURES_SETUP windows_wine TIMEOUT 120)

# Registers the tests of a GoogleTest program of the build, listed and run under wine. The list
# is taken when ctest starts, from the program as last built. More test properties may follow
# (RESOURCE_LOCK name).
function(corvanel_run_under_wine target)
  add_dependencies(${target} wine_prefix)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${CORVANEL_WINE} run)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED windows_wine ${ARGN})
endfunction()

# The end-to-end test of the Windows program, driven from Linux (tests/windows/run-e2e): in a
# wine prefix of its own, made once by the build and put back in order by the test.
set(CORVANEL_E2E_WINEPREFIX ${CMAKE_BINARY_DIR}/e2e-wineprefix)
set(CORVANEL_E2E_WINE ${CMAKE_SOURCE_DIR}/cmake/wine-for-tests ${CORVANEL_E2E_WINEPREFIX} ${corvanel_wine_loader}
    ${CORVANEL_WINESERVER})
add_custom_command(
  OUTPUT ${CORVANEL_E2E_WINEPREFIX}/system.reg
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CORVANEL_E2E_WINEPREFIX}
  COMMAND ${CORVANEL_E2E_WINE} init
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/wine-for-tests
  COMMENT "Making the wine prefix of the end-to-end test"
  VERBATIM)
add_custom_target(e2e_wine_prefix ALL DEPENDS ${CORVANEL_E2E_WINEPREFIX}/system.reg)

# The program's start with a new wine server of that prefix (tests/windows/run-cold-start), whose
# services write on the program's standard error, shares the prefix, one test at a time.
function(corvanel_add_windows_end_to_end_test)
  add_test(NAME windows_end_to_end
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/windows/run-e2e
                   --program $<TARGET_FILE:corvanel-backup>
                   --add-root-certificate $<TARGET_FILE:add-root-certificate>
                   --work ${CMAKE_BINARY_DIR}/e2e
                   --wine ${CORVANEL_E2E_WINE})
  set_tests_properties(windows_end_to_end PROPERTIES TIMEOUT 180 LABELS windows RESOURCE_LOCK e2e_wineprefix)
  add_test(NAME windows_cold_start
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/windows/run-cold-start
                   --program $<TARGET_FILE:corvanel-backup>
                   --work ${CMAKE_BINARY_DIR}/cold-start --starts 2
                   --wine ${CORVANEL_E2E_WINE})
  set_tests_properties(windows_cold_start PROPERTIES TIMEOUT 120 LABELS windows RESOURCE_LOCK e2e_wineprefix)
endfunction()
