# Read by CMake after its platform files when the mingw-w64 toolchain is used (see mingw-w64.cmake):
# find_library takes static archives only, never an import library of a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
