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
endfunction()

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
