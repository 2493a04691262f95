# When the tests are given a build folder of the fuzz targets, each target runs a few seconds on
# its seed inputs as a test, so a parser that now crashes on a known input fails the test run.
if(CORVANEL_FUZZ_SMOKE_DIR)
  file(GLOB CORVANEL_FUZZ_SMOKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  foreach(fuzz_src ${CORVANEL_FUZZ_SMOKE_SOURCES})
    get_filename_component(fuzz_name ${fuzz_src} NAME_WE)
    add_test(NAME fuzz_${fuzz_name}
             COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run-target ${CORVANEL_FUZZ_SMOKE_DIR}/fuzz_${fuzz_name} 5
                     ${CMAKE_BINARY_DIR}/fuzz-smoke)
    set_tests_properties(fuzz_${fuzz_name} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endforeach()
endif()
