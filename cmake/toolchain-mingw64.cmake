# Cross-builds for 64-bit Windows with Debian's mingw-w64 compilers. The -posix ones give
# std::thread and std::mutex through winpthreads.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KESTRUNE_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRUNE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUNE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRUNE_MINGW_HOST}-windres)
set(CMAKE_AR ${KESTRUNE_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KESTRUNE_MINGW_HOST}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot and the prefix given in CMAKE_PREFIX_PATH or
# KESTRUNE_WINDOWS_PREFIX, never from the build machine; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUNE_MINGW_HOST})
if(DEFINED ENV{KESTRUNE_WINDOWS_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{KESTRUNE_WINDOWS_PREFIX})
endif()
if(KESTRUNE_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KESTRUNE_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest and GoogleTest's test listing run the Windows programs under Wine.
get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ABSOLUTE)
