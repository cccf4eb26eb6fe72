# Windows x86-64 cross build with Debian's mingw-w64 (posix threads), linked statically
# against the libraries scripts/windows-deps builds. The resulting .exe needs no DLL
# beyond Windows' own.
#
# THREADLE_WINDOWS_DEPS is the libraries' prefix; when unset or empty it is asked of
# scripts/windows-deps --print-prefix (which fails until the libraries are built).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT THREADLE_WINDOWS_DEPS)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps --print-prefix
    OUTPUT_VARIABLE _deps OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "The Windows libraries are not built: run scripts/windows-deps")
  endif()
  set(THREADLE_WINDOWS_DEPS ${_deps} CACHE PATH "Prefix of the cross-built Windows libraries" FORCE)
endif()
# try_compile projects read this file again and need the prefix too
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES THREADLE_WINDOWS_DEPS)

# The deps prefix and the toolchain's own sysroot (mingw runtime, Debian's mingw zlib);
# never the host's /usr/include or /usr/lib.
set(CMAKE_FIND_ROOT_PATH ${THREADLE_WINDOWS_DEPS} /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR}
  "${THREADLE_WINDOWS_DEPS}/lib/pkgconfig:${THREADLE_WINDOWS_DEPS}/share/pkgconfig:/usr/${_mingw}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The prefix's include folder is searched by every compile, as /usr/include is on Linux
# (kainjow/mustache.hpp has no package file of its own).
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${THREADLE_WINDOWS_DEPS}/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${THREADLE_WINDOWS_DEPS}/include)

# lib/runtime holds a libstdc++.a that links C++23 objects statically (see windows-deps)
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-static -static-libgcc -static-libstdc++ -L${THREADLE_WINDOWS_DEPS}/lib/runtime")
# CMake's Windows-GNU platform file puts .dll.a first after this file has run; the
# override file is read after it.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake)

set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)

# Test executables (and gtest discovery) run under wine, with its private prefix
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-env)
