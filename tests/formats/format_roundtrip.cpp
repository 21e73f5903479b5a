// format-roundtrip write DIR: writes the fixture through the program's own writers into DIR.
// format-roundtrip check DIR: reads DIR's files through the program's readers, compares every field
// with the fixture, writes what it read into DIR\rewritten and compares that byte for byte.
// Exit 0 when everything matched, 1 on a mismatch or a refusal, 2 on a usage error.
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "tests/formats/format_steps.h"

namespace {

const wchar_t *const k_files[] = {L"settings-xp.bin", L"identity-v2.bin", L"trust-v1.bin", L"history-xp-v2.sqlite",
                                  L"history-xp-v2.sqlite-journal", L"snapshot-xmp1.bin"};

int make_folder(const wchar_t *folder)
{
    return CreateDirectoryW(folder, NULL) || GetLastError() == ERROR_ALREADY_EXISTS;
}

int finish(const char *mode, const Report &report)
{
    if (strcmp(mode, "write") == 0)
        printf("format-roundtrip write: %s, %u failures\n", report.failures ? "incomplete" : "fixture written",
               report.failures);
    else
        printf("format-roundtrip check: %u fields compared, %u mismatches, %u failures\n", report.compared,
               report.mismatches, report.failures);
    return report.mismatches == 0 && report.failures == 0 ? 0 : 1;
}

int run_write(const wchar_t *folder)
{
    Report report = {0, 0, 0};
    if (!make_folder(folder)) {
        report_failure(&report, "the folder cannot be made", GetLastError());
        return finish("write", report);
    }
    wchar_t path[FX_PATH_UNITS];
    for (const wchar_t *name : k_files) {
        // every writer must start from nothing: an existing identity or trust file would be loaded
        if (fx_join(folder, name, path) && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
            report_failure(&report, "the folder already holds a written fixture", 0);
            return finish("write", report);
        }
    }
    write_settings(folder, &report);
    write_identity(folder, &report);
    write_trust(folder, &report);
    write_snapshot(folder, &report);
    write_history(folder, &report);
    return finish("write", report);
}

int run_check(const wchar_t *folder)
{
    Report report = {0, 0, 0};
    wchar_t rewritten[FX_PATH_UNITS], path[FX_PATH_UNITS];
    if (!fx_join(folder, L"rewritten", rewritten) || !make_folder(rewritten)) {
        report_failure(&report, "the rewritten folder cannot be made", GetLastError());
        return finish("check", report);
    }
    for (const wchar_t *name : k_files) {
        if (fx_join(rewritten, name, path)) DeleteFileW(path);
    }
    check_settings(folder, rewritten, &report);
    check_identity(folder, rewritten, &report);
    check_trust(folder, rewritten, &report);
    check_snapshot(folder, rewritten, &report);
    check_history(folder, rewritten, &report);
    if (report.compared == 0) report_failure(&report, "nothing was compared", 0);
    return finish("check", report);
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3 || (wcscmp(argv[1], L"write") != 0 && wcscmp(argv[1], L"check") != 0)) {
        fprintf(stderr, "usage: format-roundtrip write|check DIR\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    fx_seal_standin(1);
    int code = wcscmp(argv[1], L"write") == 0 ? run_write(argv[2]) : run_check(argv[2]);
    fx_seal_standin(0);
    return code;
}
