# The end-to-end test in a real browser: the program, a backup host and headless Chromium, on
# loopback only. Screenshots of each step go to <build>/artifacts. It needs the web console and
# the maintenance cycle, so it is registered once the program has both.
if(EXISTS ${CMAKE_SOURCE_DIR}/src/Backup/Server.cpp AND EXISTS ${CMAKE_SOURCE_DIR}/src/Backup/Maintenance.cpp)
  add_test(NAME browser_console COMMAND ${CMAKE_SOURCE_DIR}/tests/browser/run)
  set_tests_properties(browser_console PROPERTIES
    TIMEOUT 400
    LABELS browser
    ENVIRONMENT "CORVANEL_BINARY=$<TARGET_FILE:corvanel-backup>;CORVANEL_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts")
endif()
