# cmake -DPROGRAM=<file.exe> -DOBJDUMP=<x86_64-w64-mingw32-objdump> -P CheckWindowsImports.cmake
# Fails unless the Windows program imports only libraries that come with Windows: the C++ runtime,
# winpthreads, zlib and curl are linked in statically, so that the .exe runs on its own.
cmake_minimum_required(VERSION 3.25)
set(system_libraries
  kernel32 msvcrt ntdll user32 advapi32 shell32 ole32 shlwapi ws2_32 mswsock iphlpapi
  crypt32 bcrypt secur32 userenv winmm normaliz wldap32)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(foreign)
foreach(import ${imports})
  string(REGEX REPLACE "^DLL Name: " "" dll "${import}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" name)
  string(REGEX REPLACE "\\.dll$" "" name "${name}")
  if(NOT name IN_LIST system_libraries)
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(NOT imports)
  message(FATAL_ERROR "${PROGRAM}: no imported library found (not a Windows program?)")
endif()
if(foreign)
  message(FATAL_ERROR "${PROGRAM} needs libraries that do not come with Windows: ${foreign}")
endif()
