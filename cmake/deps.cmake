# Third-party code, fetched by scripts/fetch-deps.sh into a cache outside the source tree.
set(QV_DEPS_DIR "$ENV{HOME}/.cache/quorvesti-deps" CACHE PATH "Folder of the fetched dependency sources")
if(DEFINED ENV{QV_DEPS_DIR})
    set(QV_DEPS_DIR "$ENV{QV_DEPS_DIR}" CACHE PATH "" FORCE)
endif()
set(QV_SQLITE_DIR  ${QV_DEPS_DIR}/sqlite3-3.40.1)
set(QV_MBEDTLS_DIR ${QV_DEPS_DIR}/mbedtls-3.6.6)
set(QV_LIBB2_DIR   ${QV_DEPS_DIR}/libb2-0.98.1)
foreach(d ${QV_SQLITE_DIR} ${QV_MBEDTLS_DIR} ${QV_LIBB2_DIR})
    if(NOT EXISTS ${d}/.prepared)
        message(FATAL_ERROR "${d} is missing: run scripts/fetch-deps.sh first")
    endif()
endforeach()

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

# GoogleTest from Debian's source package, built for the same target as the tests.
if(BUILD_TESTING)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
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
