# Third-party code, fetched by scripts/fetch-deps.sh into a cache outside the source tree.
set(QV_DEPS_DIR "$ENV{HOME}/.cache/quorvesti-deps" CACHE PATH "Folder of the fetched dependency sources")
if(DEFINED ENV{QV_DEPS_DIR})
    set(QV_DEPS_DIR "$ENV{QV_DEPS_DIR}" CACHE PATH "" FORCE)
endif()
set(QV_SQLITE_DIR  ${QV_DEPS_DIR}/sqlite3-3.40.1)
set(QV_MBEDTLS_DIR ${QV_DEPS_DIR}/mbedtls-3.6.6)
set(QV_LIBB2_DIR   ${QV_DEPS_DIR}/libb2-0.98.1)
set(QV_SODIUM_DIR  ${QV_DEPS_DIR}/libsodium-1.0.18)
# The reminder client's root bundle: made by fetch-deps.sh from the pinned ca-certificates, and
# refused here unless it holds the count and digest that deps.lock pins.
set(QV_DEPS_LOCK ${PROJECT_SOURCE_DIR}/scripts/deps.lock)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_DEPS_LOCK})
file(STRINGS ${QV_DEPS_LOCK} qv_ca_line REGEX "^ca-certificates ")
if(NOT qv_ca_line MATCHES "^ca-certificates [^ ]+ ([^ ]+) [^ ]+ roots=([0-9]+) sha256=([0-9a-f]+)$")
    message(FATAL_ERROR "scripts/deps.lock: no ca-certificates line with roots= and sha256=")
endif()
set(QV_CA_CERTS_VERSION ${CMAKE_MATCH_1})
set(QV_NOTIFY_ROOTS_COUNT ${CMAKE_MATCH_2})
set(QV_NOTIFY_ROOTS_SHA256 ${CMAKE_MATCH_3})
set(QV_CA_CERTS_DIR ${QV_DEPS_DIR}/ca-certificates-${QV_CA_CERTS_VERSION})
set(QV_NOTIFY_ROOTS_PEM ${QV_CA_CERTS_DIR}/roots.pem)

foreach(d ${QV_SQLITE_DIR} ${QV_MBEDTLS_DIR} ${QV_LIBB2_DIR} ${QV_SODIUM_DIR} ${QV_CA_CERTS_DIR})
    if(NOT EXISTS ${d}/.prepared)
        message(FATAL_ERROR "${d} is missing: run scripts/fetch-deps.sh first")
    endif()
endforeach()
include(${PROJECT_SOURCE_DIR}/cmake/check_roots.cmake)
qv_check_roots(${QV_NOTIFY_ROOTS_PEM} ${QV_NOTIFY_ROOTS_COUNT} ${QV_NOTIFY_ROOTS_SHA256})

# SQLite: thread-safe, temp store in memory, no extension loading; JSON is built in.
add_library(qv_sqlite STATIC ${QV_SQLITE_DIR}/amalgamation/sqlite3.c)
target_include_directories(qv_sqlite SYSTEM PUBLIC ${QV_SQLITE_DIR}/amalgamation)
target_compile_definitions(qv_sqlite PRIVATE
    SQLITE_THREADSAFE=1 SQLITE_TEMP_STORE=3 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DEFAULT_FOREIGN_KEYS=0
    SQLITE_DQS=0 SQLITE_WIN32_NO_ANSI=0)
if(WIN32)
    target_compile_definitions(qv_sqlite PRIVATE _WIN32_WINNT=0x0501 WINVER=0x0501 SQLITE_WIN32_GETVERSIONEX=1)
endif()
target_compile_options(qv_sqlite PRIVATE -w)

# mbedTLS with our configuration.
file(GLOB QV_MBEDTLS_SOURCES ${QV_MBEDTLS_DIR}/library/*.c)
add_library(qv_mbedtls STATIC ${QV_MBEDTLS_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/mbedtls_platform_alt.c)
target_include_directories(qv_mbedtls SYSTEM PUBLIC ${QV_MBEDTLS_DIR}/include ${PROJECT_SOURCE_DIR}/cmake)
target_include_directories(qv_mbedtls PRIVATE ${QV_MBEDTLS_DIR}/library)
target_compile_definitions(qv_mbedtls PUBLIC MBEDTLS_CONFIG_FILE="qv_mbedtls_config.h")
if(WIN32)
    target_compile_definitions(qv_mbedtls PRIVATE _WIN32_WINNT=0x0501 WINVER=0x0501)
endif()
target_compile_options(qv_mbedtls PRIVATE -w)

# BLAKE2s from libb2's reference code.
file(WRITE ${CMAKE_BINARY_DIR}/libb2-config/config.h "/* libb2 needs no configuration here */\n")
add_library(qv_blake2s STATIC ${QV_LIBB2_DIR}/src/blake2s-ref.c)
target_include_directories(qv_blake2s SYSTEM PUBLIC ${QV_LIBB2_DIR}/src)
target_include_directories(qv_blake2s PRIVATE ${CMAKE_BINARY_DIR}/libb2-config)
# the reference file names its functions with a SUFFIX (libb2 dispatches between builds); an
# empty one gives the plain blake2s_* names that blake2.h declares
target_compile_definitions(qv_blake2s PRIVATE NATIVE_LITTLE_ENDIAN SUFFIX=)
target_compile_options(qv_blake2s PRIVATE -w)

# libsodium for X25519 and ChaCha20-Poly1305: it picks its SSSE3/AVX2 ChaCha20 and SSE2
# Poly1305 paths at run time (sodium_init) and falls back to portable code, so the i686 build
# still runs on a CPU without SSE2. The settings are what its configure finds for GCC on x86;
# the sandy2x and salsa20 assembly (HAVE_AMD64_ASM, HAVE_AVX_ASM) is System V only and stays out.
set(QV_SODIUM_SRC ${QV_SODIUM_DIR}/src/libsodium)
file(GLOB_RECURSE QV_SODIUM_SOURCES ${QV_SODIUM_SRC}/*.c)
set(QV_SODIUM_GEN ${CMAKE_BINARY_DIR}/libsodium-include)
set(VERSION 1.0.18)
set(SODIUM_LIBRARY_VERSION_MAJOR 10)
set(SODIUM_LIBRARY_VERSION_MINOR 3)
set(SODIUM_LIBRARY_MINIMAL_DEF "")
configure_file(${QV_SODIUM_SRC}/include/sodium/version.h.in ${QV_SODIUM_GEN}/sodium/version.h @ONLY)
add_library(qv_sodium STATIC ${QV_SODIUM_SOURCES})
target_include_directories(qv_sodium SYSTEM PUBLIC ${QV_SODIUM_SRC}/include ${QV_SODIUM_GEN})
target_include_directories(qv_sodium PRIVATE ${QV_SODIUM_SRC}/include/sodium ${QV_SODIUM_GEN}/sodium)
target_compile_definitions(qv_sodium PUBLIC SODIUM_STATIC)
target_compile_definitions(qv_sodium PRIVATE CONFIGURED=1 NATIVE_LITTLE_ENDIAN HAVE_CPUID HAVE_INLINE_ASM
    HAVE_MMINTRIN_H HAVE_EMMINTRIN_H HAVE_PMMINTRIN_H HAVE_TMMINTRIN_H HAVE_SMMINTRIN_H HAVE_AVXINTRIN_H
    HAVE_AVX2INTRIN_H HAVE_AVX512FINTRIN_H HAVE_WMMINTRIN_H HAVE__XGETBV)
# Each SIMD file gets its instruction set as libsodium's Makefile.am gives it (GCC also takes the
# files' own target pragmas; clang, in the fuzz build, only these flags). Only the functions in
# those files use the wider instructions, and only after the run-time check picks them.
foreach(f ${QV_SODIUM_SOURCES})
    get_filename_component(n ${f} NAME_WE)
    if(n MATCHES "avx512f$")
        set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "-msse2;-mssse3;-msse4.1;-mavx;-mavx2;-mavx512f")
    elseif(n MATCHES "avx2$")
        set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "-msse2;-mssse3;-msse4.1;-mavx;-mavx2")
    elseif(n MATCHES "sse41$")
        set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "-msse2;-mssse3;-msse4.1")
    elseif(n MATCHES "ssse3$")
        set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "-msse2;-mssse3")
    elseif(n MATCHES "aesni$")
        set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "-msse2;-mssse3;-maes;-mpclmul")
    elseif(n MATCHES "(sse2|_sse)$")
        set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "-msse2")
    endif()
endforeach()
# XGETBV tells whether the system saves the AVX registers (XP does not, so AVX stays off there)
# (_xgetbv comes from immintrin.h, which runtime.c does not include by itself; on i686 without
# SSE2, GCC's immintrin.h does not compile, and its x86gprintrin.h has _xgetbv alone)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QV_SODIUM_XGETBV_HEADER immintrin.h)
else()
    set(QV_SODIUM_XGETBV_HEADER x86gprintrin.h)
endif()
set_source_files_properties(${QV_SODIUM_SRC}/sodium/runtime.c PROPERTIES
    COMPILE_OPTIONS "-mxsave;-include;${QV_SODIUM_XGETBV_HEADER}")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_compile_definitions(qv_sodium PRIVATE HAVE_TI_MODE)
endif()
if(WIN32)
    target_compile_definitions(qv_sodium PRIVATE _WIN32_WINNT=0x0501 WINVER=0x0501)
    # its own random source (RtlGenRandom, advapi32's SystemFunction036, present on XP) is linked
    # in through sodium_init; nothing of ours draws from it
    target_link_libraries(qv_sodium PUBLIC advapi32)
    if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
        # 32-bit Windows keeps the stack 4-byte aligned: realign where SSE code spills
        target_compile_options(qv_sodium PRIVATE -mincoming-stack-boundary=2)
    endif()
else()
    target_compile_definitions(qv_sodium PRIVATE HAVE_PTHREAD HAVE_SYS_MMAN_H HAVE_MMAP HAVE_MPROTECT HAVE_MLOCK
        HAVE_MADVISE HAVE_POSIX_MEMALIGN HAVE_GETPID HAVE_EXPLICIT_BZERO HAVE_SYS_RANDOM_H HAVE_GETRANDOM)
    target_link_libraries(qv_sodium PUBLIC pthread)
endif()
target_compile_options(qv_sodium PRIVATE -w)

# GoogleTest from Debian's source package, built for the same target as the tests.
if(BUILD_TESTING)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # the x86-64 tree builds it for its test programs alone: -O1, as those (tests/CMakeLists.txt)
    if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
        target_compile_options(gtest PRIVATE -O1)
        target_compile_options(gtest_main PRIVATE -O1)
    endif()
endif()

# Header-only packages: copied out of /usr/include so the cross-build never sees host headers.
set(QV_HEADER_DIR ${CMAKE_BINARY_DIR}/third-party-include)
configure_file(/usr/include/jsmn.h ${QV_HEADER_DIR}/jsmn.h COPYONLY)
file(COPY /usr/include/nlohmann DESTINATION ${QV_HEADER_DIR})
file(COPY /usr/include/stb/stb_image.h DESTINATION ${QV_HEADER_DIR}/stb)
add_library(qv_jsmn INTERFACE)
target_include_directories(qv_jsmn SYSTEM INTERFACE ${QV_HEADER_DIR})
target_compile_definitions(qv_jsmn INTERFACE JSMN_STRICT JSMN_PARENT_LINKS)
add_library(qv_nlohmann_json INTERFACE)
target_include_directories(qv_nlohmann_json SYSTEM INTERFACE ${QV_HEADER_DIR})
add_library(qv_stb INTERFACE)
target_include_directories(qv_stb SYSTEM INTERFACE ${QV_HEADER_DIR})
