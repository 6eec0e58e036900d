# Cross-compiling for the boards: 32-bit ARMv7 Linux with hard float (Debian's armhf, arm-linux-gnueabihf).
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.toolchain.cmake ...   (or `make armhf`)
#
# Compiler: Debian's crossbuild-essential-armhf (g++ 12, ARMv7-A, Thumb-2, VFPv3-D16, hard-float ABI).
# Libraries: the :armhf multiarch -dev packages, installed beside the host's under
# /usr/lib/arm-linux-gnueabihf (`scripts/install-deps armhf`). Programs built here run on the build machine
# under qemu-arm (Debian's qemu-user), which is how CTest runs the unit tests of such a build.
#
# Width of time and file offsets on the board (the compile definitions themselves are in toolchain.cmake,
# applied to every 32-bit target):
#
# - _FILE_OFFSET_BITS=64: off_t, stat sizes and lseek are 64-bit, so hour files, the database and exports
#   may pass 2 GiB. No library the system links passes an off_t in its interface (libzip and libcurl use
#   their own 64-bit types; zlib switches to its *64 functions by itself under this definition), so the
#   definition is safe for every dependency.
# - _TIME_BITS=64: time_t, struct timespec/timeval/stat times are 64-bit in the system's own code, and glibc
#   (2.36, which has the time64 interfaces) routes clock_gettime, localtime_r, stat and the waits to their
#   64-bit entry points. The system's times are 64-bit anyway (platform/base Time); this keeps the few
#   places that meet the C library (the clock, file times, zone look-ups) right past 2038-01-19.
#   The catch: bookworm's armhf libraries are built with a 32-bit time_t. Any library function that takes
#   or returns time_t, or a struct holding one, would silently read a different layout. Those in the
#   libraries linked here:
#     OpenSSL  X509_cmp_time, X509_time_adj(_ex), X509_VERIFY_PARAM_set_time, ASN1_TIME_set/adj,
#              ASN1_UTCTIME_set/adj, ASN1_GENERALIZEDTIME_set/adj, ASN1_TIME_cmp_time_t, OPENSSL_gmtime,
#              the DTLS timeout controls (struct timeval through SSL_ctrl/BIO_ctrl)
#     libzip   zip_stat, zip_stat_index, zip_source_stat (zip_stat_t holds a time_t), zip_file_set_mtime
#     libcurl  curl_getdate, struct curl_fileinfo (FTP wildcard matching)
#   None of them is needed: certificate dates are read with ASN1_TIME_to_tm (a struct tm, no time_t) and
#   set with ASN1_TIME_set_string_X509 or X509_gmtime_adj; zip entries take DOS times
#   (zip_file_set_dostime); HTTP dates are parsed by platform/timefmt. The decision is therefore to keep
#   _TIME_BITS=64 and never call these functions; the armhf build checks the linked programs for them
#   (scripts/check-time64-abi) and fails when one appears. Dropping _TIME_BITS=64 instead would cap the
#   system's clock and file times at 2038 on the board, the very thing the 64-bit Time exists to avoid.
# - libstdc++ on bookworm armhf is itself built with a 32-bit time_t: std::chrono::system_clock::now() reads
#   the clock through the 32-bit clock_gettime and fails after 2038. The system reads the wall clock
#   through platform/base (Time::Now, base::SystemNow), which calls the C library directly.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VAXO_TARGET_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${VAXO_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VAXO_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VAXO_TARGET_TRIPLET})

# Only the armhf libraries and CMake packages are found; programs (pkg-config, qemu) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VAXO_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# How CTest (and test discovery) runs the built programs. The emulator runs them against the multiarch
# armhf C library (libc6:armhf, whose loader is /lib/ld-linux-armhf.so.3), the one the :armhf libraries
# come with. Not `-L /usr/arm-linux-gnueabihf`: that loader belongs to the cross compiler's own C library,
# which Debian updates on another schedule, and a loader and libc.so of different updates crash in
# pthread_create.
find_program(VAXO_QEMU_ARM qemu-arm)
if(VAXO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VAXO_QEMU_ARM})
endif()
