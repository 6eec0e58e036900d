# Third-party libraries, all from Debian packages listed in scripts/debian-packages.txt.
find_package(Threads REQUIRED)
# -pthread everywhere, as re2's users get it: the shared precompiled headers need one set of flags.
add_compile_options(-pthread)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)

if(VAXO_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VAXO_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Libraries without CMake config files in Debian are found through pkg-config as imported targets.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(MODBUS REQUIRED IMPORTED_TARGET libmodbus)
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
# Outbound MQTT: Paho's C++ library (its CMake package finds the C library with TLS, paho-mqtt3as).
find_package(PahoMqttCpp REQUIRED)
# Optional: the CPU profiler behind `dbg_profile` (src/main/profile.h).
pkg_check_modules(PROFILER IMPORTED_TARGET libprofiler)
if(CMAKE_CROSSCOMPILING)
  # duktape-dev cannot be installed for two architectures at once: a cross-build takes the host's headers
  # (the same for every architecture) and the target's run-time library.
  pkg_check_modules(DUKTAPE IMPORTED_TARGET duktape)
  if(NOT DUKTAPE_FOUND)
    find_path(VAXO_DUKTAPE_INCLUDE duktape.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    find_file(VAXO_DUKTAPE_LIBRARY NAMES libduktape.so libduktape.so.207
              PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH REQUIRED)
    add_library(PkgConfig::DUKTAPE UNKNOWN IMPORTED)
    set_target_properties(PkgConfig::DUKTAPE PROPERTIES IMPORTED_LOCATION ${VAXO_DUKTAPE_LIBRARY}
                          INTERFACE_INCLUDE_DIRECTORIES ${VAXO_DUKTAPE_INCLUDE})
  endif()
else()
  pkg_check_modules(DUKTAPE REQUIRED IMPORTED_TARGET duktape)
endif()
