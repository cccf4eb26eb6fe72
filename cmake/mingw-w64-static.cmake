# Read after CMake's own Windows-GNU rules (see mingw-w64.cmake): static archives only,
# so that no find_library result brings in a DLL import library.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
