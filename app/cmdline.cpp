/*
 * Splits a command line with the shell's own rules and looks up switches in the result. The
 * searches start at index 1 to skip the program path. The two functions that take only a name
 * split the process command line afresh on each call and free it before returning.
 */
#include "app/cmdline.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>
#include <shellapi.h>

int cmdline_split(const wchar_t *command_line, CmdArgs *out)
{
    out->count = 0;
    out->args = NULL;
    if (command_line == NULL) return 0;
    int count = 0;
    wchar_t **args = CommandLineToArgvW(command_line, &count);
    if (args == NULL) return 0;
    out->count = count;
    out->args = args;
    return 1;
}

void cmdline_free(CmdArgs *args)
{
    if (args->args) LocalFree(args->args);
    args->args = NULL;
    args->count = 0;
}

const wchar_t *cmdline_find_value(const CmdArgs *args, const wchar_t *name)
{
    // A name in last place has no value and is passed over. The next argument is returned as it
    // stands, even if it is another switch.
    for (int i = 1; i + 1 < args->count; ++i) {
        if (lstrcmpiW(args->args[i], name) == 0) return args->args[i + 1];
    }
    return NULL;
}

int cmdline_has(const CmdArgs *args, const wchar_t *name)
{
    for (int i = 1; i < args->count; ++i) {
        if (lstrcmpiW(args->args[i], name) == 0) return 1;
    }
    return 0;
}

wchar_t *cmdline_get_value(const wchar_t *name)
{
    CmdArgs args;
    if (!cmdline_split(GetCommandLineW(), &args)) return NULL;
    const wchar_t *value = cmdline_find_value(&args, name);
    wchar_t *copy = NULL;
    if (value) {
        size_t len = wcslen(value);
        copy = (wchar_t *)malloc((len + 1) * sizeof(wchar_t));
        // Copied with its terminator, because the original text is freed with the argument block
        // below.
        if (copy) wmemcpy(copy, value, len + 1);
    }
    cmdline_free(&args);
    return copy;
}

int cmdline_has_switch(const wchar_t *name)
{
    CmdArgs args;
    if (!cmdline_split(GetCommandLineW(), &args)) return 0;
    int found = cmdline_has(&args, name);
    cmdline_free(&args);
    return found;
}
