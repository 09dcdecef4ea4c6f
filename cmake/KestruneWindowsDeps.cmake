# The packages of the Windows build: static libraries from the prefix that
# scripts/build-windows-deps.sh builds (KESTRUNE_WINDOWS_PREFIX), Boost's and nlohmann-json's headers
# from the build machine's Debian packages, as they hold no code of the build machine.
if(NOT KESTRUNE_WINDOWS_PREFIX)
  message(FATAL_ERROR "KESTRUNE_WINDOWS_PREFIX is not set: scripts/build-windows.sh builds the libraries and "
    "passes it")
endif()
list(PREPEND CMAKE_PREFIX_PATH ${KESTRUNE_WINDOWS_PREFIX})

# Windows 10 1809 and later. Winsock's headers come before windows.h's own old ones, and no min/max
# macros break std::numeric_limits.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX BOOST_ALL_NO_LIB)
# One file to copy: the C and C++ runtimes and winpthreads are linked in, only system DLLs stay outside.
add_link_options(-static -static-libgcc -static-libstdc++)

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED CONFIG)
include(GoogleTest)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
# What a static libcrypto calls in Windows itself.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)

# A folder with only the header trees of the build machine's Boost and nlohmann-json: adding
# /usr/include itself would put glibc's headers before mingw's.
set(kestrune_host_headers ${PROJECT_BINARY_DIR}/windows-host-headers)
foreach(tree IN ITEMS boost nlohmann)
  if(NOT EXISTS /usr/include/${tree})
    message(FATAL_ERROR "/usr/include/${tree} is missing: run scripts/install-deps.sh")
  endif()
  file(MAKE_DIRECTORY ${kestrune_host_headers})
  file(CREATE_LINK /usr/include/${tree} ${kestrune_host_headers}/${tree} SYMBOLIC)
endforeach()
file(STRINGS /usr/include/boost/version.hpp boost_version_line REGEX "^#define BOOST_VERSION ")
string(REGEX MATCH "[0-9]+" boost_version "${boost_version_line}")
if(boost_version LESS 108100)
  message(FATAL_ERROR "Boost ${boost_version} in /usr/include, 1.81 or later needed")
endif()
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${kestrune_host_headers}
  INTERFACE_INCLUDE_DIRECTORIES ${kestrune_host_headers} INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${kestrune_host_headers})
# Boost.URL is compiled here from its own sources, as Debian ships it built for the build machine only.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/boost_url_src.cpp CONTENT "#include <boost/url/src.hpp>\n")
add_library(kestrune_boost_url STATIC ${PROJECT_BINARY_DIR}/boost_url_src.cpp)
target_link_libraries(kestrune_boost_url PUBLIC Boost::headers)
target_compile_definitions(kestrune_boost_url PUBLIC BOOST_URL_STATIC_LINK)
add_library(Boost::url ALIAS kestrune_boost_url)

# pkg-config's static view: the private libraries of GnuTLS (nettle, hogweed, gmp, tasn1, crypt32, ...)
# and ICU's data library come with it.
find_package(PkgConfig REQUIRED)
set(PKG_CONFIG_ARGN --static)
# Static archives only: a -lpthread found as winpthreads' import library would link the DLL's copy
# beside the static one.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ENV{PKG_CONFIG_LIBDIR} ${KESTRUNE_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# GNU ld takes an archive's symbols only for what is already undefined: the crypto helper first.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls libngtcp2)
if(NGTCP2_libngtcp2_VERSION VERSION_LESS 1.0)
  message(FATAL_ERROR "ngtcp2 ${NGTCP2_libngtcp2_VERSION} in ${KESTRUNE_WINDOWS_PREFIX}, 1.0 or later needed")
endif()
set_property(TARGET PkgConfig::NGTCP2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
# GnuTLS's header declares its allocator variables dllimport on Windows even for the static library, so
# a use of gnutls_free needs the import slot that only its DLL would bring.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/gnutls_static_imports.cpp CONTENT [[
extern "C" {
using kestrune_gnutls_free_function = void (*)(void*);
extern kestrune_gnutls_free_function gnutls_free;
kestrune_gnutls_free_function* __imp_gnutls_free = &gnutls_free;
}
]])
add_library(kestrune_gnutls_imports STATIC ${PROJECT_BINARY_DIR}/gnutls_static_imports.cpp)
set_property(TARGET PkgConfig::GNUTLS APPEND PROPERTY INTERFACE_LINK_LIBRARIES kestrune_gnutls_imports)
# ICU names its static archives with an "s" on Windows (libsicuuc.a) while its icu-uc.pc says -licuuc.
find_library(KESTRUNE_ICU_UC NAMES sicuuc icuuc PATHS ${KESTRUNE_WINDOWS_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
find_library(KESTRUNE_ICU_DATA NAMES sicudt icudt PATHS ${KESTRUNE_WINDOWS_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
add_library(ICU::uc INTERFACE IMPORTED)
set_target_properties(ICU::uc PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${KESTRUNE_WINDOWS_PREFIX}/include
  INTERFACE_LINK_LIBRARIES "${KESTRUNE_ICU_UC};${KESTRUNE_ICU_DATA}"
  INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
pkg_check_modules(VTERM IMPORTED_TARGET vterm)
