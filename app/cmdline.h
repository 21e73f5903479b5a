#pragma once
#include <stdint.h>

// A split command line; args[0] is the program path.
struct CmdArgs {
    int count;
    wchar_t **args;
};

int cmdline_split(const wchar_t *command_line, CmdArgs *out);   // 1 ok
void cmdline_free(CmdArgs *args);
// The argument after the first match of `name` (case-insensitive) that has one, else null.
const wchar_t *cmdline_find_value(const CmdArgs *args, const wchar_t *name);
int cmdline_has(const CmdArgs *args, const wchar_t *name);

// The same on the process command line; the value is a heap copy freed with free().
wchar_t *cmdline_get_value(const wchar_t *name);
int cmdline_has_switch(const wchar_t *name);
