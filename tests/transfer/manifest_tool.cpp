// Walks the folders and files given on the command line as a batch would be prepared and prints
// one line per manifest entry: "<sha256 or ->\t<size>\t<manifest path>". 0 when the walk passed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "transfer/transfer.h"

int wmain(int argc, wchar_t **argv)
{
    static AppState app;
    InitializeCriticalSection(&app.lock);
    app.lock_ready = 1;
    OutgoingTransfer *t = transfer_outgoing_new(&app);
    if (t == NULL || argc < 2 || argc - 1 > TRANSFER_TOP_LEVEL_MAX) return 2;
    t->top_count = (uint32_t)(argc - 1);
    for (int i = 1; i < argc; ++i) {
        if (wcslen(argv[i]) >= 1024) return 2;
        wcscpy(t->top_paths[i - 1], argv[i]);
    }
    if (!transfer_walk_top_paths(t)) {
        fprintf(stderr, "walk failed\n");
        return 1;
    }
    for (uint32_t i = 0; i < t->entry_count; ++i) {
        const OutgoingEntry *e = &t->entries[i];
        printf("%s\t%llu\t%s\n", e->is_directory ? "-" : e->sha256, (unsigned long long)e->size, e->manifest_path);
    }
    printf("total\t%llu\n", (unsigned long long)t->total_bytes);
    transfer_outgoing_free(t);
    return 0;
}
