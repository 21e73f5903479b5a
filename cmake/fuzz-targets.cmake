# libFuzzer targets for the readers of outside input, in the host build only:
#   cmake -S . -B build-fuzz -G Ninja -DQV_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# The default host build (g++, QV_FUZZ off) is unchanged. scripts/fuzz.sh builds and runs them.
option(QV_FUZZ "Build the libFuzzer targets of the readers (needs clang)" OFF)
if(NOT QV_FUZZ)
    return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()
# The readers' libraries carry the coverage instrumentation; only the targets link libFuzzer.
set(QV_FUZZ_LIB_FLAGS -fsanitize=fuzzer-no-link)
set(QV_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
foreach(lib qv_portable qv_secure qv_transfer_codec qv_history_codec qv_share_codec qv_image_codec)
    target_compile_options(${lib} PRIVATE ${QV_FUZZ_LIB_FLAGS})
endforeach()
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/fuzz ${CMAKE_BINARY_DIR}/fuzz)
