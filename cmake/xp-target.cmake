# Flags every Windows XP target shares.
set(QV_XP_DEFINES _WIN32_WINNT=0x0501 WINVER=0x0501 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
set(QV_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
set(QV_XP_LINK -static -static-libgcc -static-libstdc++
    -Wl,--major-os-version=5,--minor-os-version=1
    -Wl,--major-subsystem-version=5,--minor-subsystem-version=1)

# Compile options for code of ours.
function(qv_xp_code target)
    target_compile_definitions(${target} PRIVATE ${QV_XP_DEFINES})
    target_compile_options(${target} PRIVATE ${QV_WARNINGS})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY QV_CODE_TARGETS ${target})
    # the x86-64 test programs' flags (tests/CMakeLists.txt) call for their own precompiled header
    if(QV_X64 AND CMAKE_CXX_FLAGS_RELEASE MATCHES "-O1")
        set_property(TARGET ${target} PROPERTY QV_TEST_FLAGS ON)
    endif()
endfunction()

# The x86-64 tree parses the Windows and standard headers once, into a precompiled header, instead
# of in every file (some 2 s of each file's compile). The i686 product tree and the host tree
# compile each file as written, so a missing include still shows there. Every file of ours takes
# qv_pch; the test programs take one made with the tests' flags (tests/CMakeLists.txt):
# qv_test_pch, the same headers and GoogleTest's, for the GoogleTest programs, and qv_test_tool_pch
# for the others. GCC does not refuse a precompiled header made at another -O level (it can even
# crash on one), so each target takes the one made with its own flags. A precompiled header is only
# used with the macros it was made with, so each is made with the macros every file here has
# (QV_XP_DEFINES, and GoogleTest's for qv_test_pch).
set(QV_PCH_HEADERS <windows.h> <stddef.h> <stdint.h> <stdio.h> <stdlib.h> <string.h> <wchar.h>
    <algorithm> <array> <atomic> <chrono> <functional> <map> <memory> <mutex> <new> <set> <stdexcept> <string>
    <thread> <vector>)
function(qv_x64_pch_target target)
    # written only when it changes, so a new configure does not make it out of date
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp CONTENT "// the precompiled header's own object\n")
    add_library(${target} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
    target_compile_definitions(${target} PRIVATE ${QV_XP_DEFINES})
    target_compile_options(${target} PRIVATE ${QV_WARNINGS})
    target_precompile_headers(${target} PRIVATE ${QV_PCH_HEADERS} ${ARGN})
endfunction()
# Called once every target is defined.
function(qv_x64_pch_reuse)
    get_property(targets GLOBAL PROPERTY QV_CODE_TARGETS)
    list(REMOVE_DUPLICATES targets)
    foreach(t ${targets})
        get_target_property(libs ${t} LINK_LIBRARIES)
        get_target_property(test_flags ${t} QV_TEST_FLAGS)
        if(libs AND "GTest::gtest" IN_LIST libs)
            if(NOT test_flags)
                message(FATAL_ERROR "${t}: a GoogleTest program outside the test flags has no precompiled header")
            endif()
            target_precompile_headers(${t} REUSE_FROM qv_test_pch)
        elseif(test_flags)
            target_precompile_headers(${t} REUSE_FROM qv_test_tool_pch)
        else()
            target_precompile_headers(${t} REUSE_FROM qv_pch)
        endif()
        # the headers are C++ ones: C files (the reminder client's roots) go without
        get_target_property(sources ${t} SOURCES)
        foreach(f ${sources})
            if(f MATCHES "\\.c$")
                set_source_files_properties(${f} TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
            endif()
        endforeach()
    endforeach()
    # it defines memcpy for the stb_image it includes: its includes stay as written
    set_source_files_properties(${PROJECT_SOURCE_DIR}/ui/image_decode.cpp TARGET_DIRECTORY qv_ui_image
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
if(QV_X64)
    qv_x64_pch_target(qv_pch)
endif()

# An executable for XP: static runtimes, PE version 5.01 and an import check test.
function(qv_xp_executable target kind)
    # gui: wWinMain; console: wmain; console-main: a plain main (GoogleTest's)
    if(kind STREQUAL "gui")
        target_link_options(${target} PRIVATE -mwindows -municode)
    elseif(kind STREQUAL "console")
        target_link_options(${target} PRIVATE -mconsole -municode)
    else()
        target_link_options(${target} PRIVATE -mconsole)
    endif()
    target_link_options(${target} PRIVATE ${QV_XP_LINK})
    # as an object, so it wins over the import even when only the runtime asks for it; the
    # x86-64 runtime has its own GetTickCount64
    if(NOT QV_X64)
        target_sources(${target} PRIVATE $<TARGET_OBJECTS:qv_xp_compat>)
    endif()
    # XP's export lists are the 32-bit system's: the check runs on the i686 tree. Deliverables go
    # through the shell tool itself; other programs through its one-process port, since the shell
    # tool takes minutes on a GoogleTest program. Test programs the i686 tree does not build
    # whole are checked together by xp-imports.smoke-programs, those the smoke set runs.
    string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/tests/" qv_in_tests)
    if(BUILD_TESTING AND NOT QV_X64)
        get_target_property(qv_deliverable ${target} QV_DELIVERABLE)
        if(qv_deliverable)
            add_test(NAME xp-imports.${target}
                     COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-xp-imports.sh $<TARGET_FILE:${target}>)
            set_tests_properties(xp-imports.${target} PROPERTIES LABELS imports)
        elseif(NOT qv_in_tests EQUAL 0 OR QV_I686_ALL_TESTS)
            add_test(NAME xp-imports.${target}
                     COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/check-xp-imports-fast.py $<TARGET_FILE:${target}>)
            set_tests_properties(xp-imports.${target} PROPERTIES LABELS imports)
        endif()
    endif()
endfunction()

if(NOT QV_X64)
    add_library(qv_xp_compat OBJECT ${PROJECT_SOURCE_DIR}/app/xp_compat.c)
    target_compile_definitions(qv_xp_compat PRIVATE ${QV_XP_DEFINES})
    target_compile_options(qv_xp_compat PRIVATE ${QV_WARNINGS})
endif()
