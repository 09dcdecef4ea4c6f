# Every third-party package, found once for the whole tree: Debian 12's, and ngtcp2 from Debian 12's
# backports suite (scripts/install-deps.sh). The Windows build has its own (KestruneWindowsDeps.cmake).
if(WIN32)
  include(KestruneWindowsDeps)
  return()
endif()
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(benchmark QUIET)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
# ngtcp2 before 1.0 never frees a stream the relay opens to send on: memory grows with every message.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
if(NGTCP2_libngtcp2_VERSION VERSION_LESS 1.0)
  message(FATAL_ERROR "ngtcp2 ${NGTCP2_libngtcp2_VERSION} found (${NGTCP2_libngtcp2_PREFIX}), but 1.0 or later is "
    "needed: run scripts/install-deps.sh, which installs it from Debian 12's bookworm-backports suite")
endif()
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(VTERM IMPORTED_TARGET vterm)
