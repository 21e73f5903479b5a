// The preparation walk (listing, identity checks and hashing) of a tree of small files made in the
// temporary folder, for several numbers of walk workers:
//   scripts/wine-run.sh build-x64/bench/walk-bench.exe [FILES] [FILE-BYTES] [WORKERS...]
// Each count is walked three times; the median is printed. 0 workers: the walk thread does it all.
// Then one more walk on the walk thread alone with every file call timed through the walk's seam:
// where a file's preparation spends its time beyond the hash.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <vector>

#include "app/app_state.h"
#include "transfer/transfer.h"
#include "transfer/transfer_files.h"

namespace {

// The counter starts at an arbitrary point, so only the difference of two readings means anything.
double seconds_now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return (double)c.QuadPart / (double)f.QuadPart;
}

// Spreads the files over at most 100 folders by the number's last two digits: file 123 becomes
// d23\f00123.bin. remove_tree rebuilds the same names, so the two patterns must change together.
bool make_tree(const wchar_t *root, int files, int bytes)
{
    // This fails when the folder already exists, so leftovers of another run cannot mix into the
    // measured tree.
    if (!CreateDirectoryW(root, NULL)) return false;
    std::vector<char> content((size_t)bytes);
    for (int i = 0; i < files; ++i) {
        wchar_t path[1024];
        swprintf(path, 1024, L"%ls\\d%02d", root, i % 100);
        // The result is ignored because from file 100 on the folder is already there; a folder
        // that is really absent shows up as a failed CreateFileW below.
        CreateDirectoryW(path, NULL);
        swprintf(path, 1024, L"%ls\\d%02d\\f%05d.bin", root, i % 100, i);
        // rand is never seeded, so each run hashes the same bytes, while the files of one tree are
        // filled with successive parts of the sequence.
        for (int k = 0; k < bytes; ++k) content[(size_t)k] = (char)(rand() & 0xff);
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        // With zero bytes the write is skipped and the file stays empty, which counts as success.
        BOOL ok = bytes == 0 || WriteFile(h, content.data(), (DWORD)bytes, &written, NULL);
        CloseHandle(h);
        if (!ok) return false;
    }
    return true;
}

// The time spent in each file call, through the walk's seam (one thread: the walk thread).
enum { CALL_ATTRIBUTES, CALL_OPEN, CALL_INFORMATION, CALL_FIND, CALL_READ, CALL_CLOSE, CALL_INDEX, CALL_KINDS };
// Indexed by the CALL_ values, so the order must match the enum; the three find calls share one
// entry.
const char *const k_call_names[CALL_KINDS] = {"GetFileAttributesExW", "CreateFileW", "GetFileInformationByHandle",
                                              "FindFirst/Next/Close", "ReadFile", "CloseHandle",
                                              "attributes and index"};
// Seconds per kind of call. These totals are added to without a lock, which holds only because the
// timed walk runs with 0 workers.
double g_spent[CALL_KINDS];
uint64_t g_calls[CALL_KINDS];
// The table the wrappers forward to; it must be set before the timed table is installed.
const TransferFileCalls *g_system;

// Charges the time between its construction and destruction to one kind. In the wrappers below the
// destructor runs after the return expression is evaluated, so the forwarded call lies inside the
// span.
struct Timed {
    int kind;
    double start;
    explicit Timed(int k) : kind(k), start(seconds_now()) {}
    ~Timed()
    {
        g_spent[kind] += seconds_now() - start;
        ++g_calls[kind];
    }
};

// This wrapper and those after it have the signatures the table needs and pass arguments and
// result through unchanged, so the walk behaves as usual while being timed.
BOOL WINAPI timed_attributes(LPCWSTR a, GET_FILEEX_INFO_LEVELS b, LPVOID c)
{
    Timed t(CALL_ATTRIBUTES);
    return g_system->get_attributes(a, b, c);
}
HANDLE WINAPI timed_open(LPCWSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g)
{
    Timed t(CALL_OPEN);
    return g_system->create_file(a, b, c, d, e, f, g);
}
BOOL WINAPI timed_information(HANDLE a, LPBY_HANDLE_FILE_INFORMATION b)
{
    Timed t(CALL_INFORMATION);
    return g_system->get_information(a, b);
}
// First, next and close are all charged to CALL_FIND, so its calls per file count the steps of a
// listing, not the listings.
HANDLE WINAPI timed_find_first(LPCWSTR a, LPWIN32_FIND_DATAW b)
{
    Timed t(CALL_FIND);
    return g_system->find_first(a, b);
}
BOOL WINAPI timed_find_next(HANDLE a, LPWIN32_FIND_DATAW b)
{
    Timed t(CALL_FIND);
    return g_system->find_next(a, b);
}
BOOL WINAPI timed_find_close(HANDLE a)
{
    Timed t(CALL_FIND);
    return g_system->find_close(a);
}
BOOL WINAPI timed_read(HANDLE a, LPVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e)
{
    Timed t(CALL_READ);
    return g_system->read_file(a, b, c, d, e);
}
BOOL WINAPI timed_close(HANDLE a)
{
    Timed t(CALL_CLOSE);
    return g_system->close_handle(a);
}

BOOL WINAPI timed_index(HANDLE a, LPBY_HANDLE_FILE_INFORMATION b)
{
    Timed t(CALL_INDEX);
    return g_system->get_attributes_and_index(a, b);
}

// Works from the deepest level up, because RemoveDirectoryW takes only empty folders. With fewer
// than 100 files some of the folder removals simply fail, and results are not checked.
void remove_tree(const wchar_t *root, int files)
{
    wchar_t path[1024];
    for (int i = 0; i < files; ++i) {
        swprintf(path, 1024, L"%ls\\d%02d\\f%05d.bin", root, i % 100, i);
        DeleteFileW(path);
    }
    for (int d = 0; d < 100; ++d) {
        swprintf(path, 1024, L"%ls\\d%02d", root, d);
        RemoveDirectoryW(path);
    }
    RemoveDirectoryW(root);
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    int files = argc > 1 ? _wtoi(argv[1]) : 1000, bytes = argc > 2 ? _wtoi(argv[2]) : 4096;
    std::vector<unsigned> counts;
    for (int i = 3; i < argc; ++i) counts.push_back((unsigned)_wtoi(argv[i]));
    if (counts.empty()) counts = {0, TRANSFER_WALK_WORKERS};   // the walk thread alone, and the build's pool
    // _wtoi gives 0 for text that is no number, so a mistyped file count ends here with code 2. A
    // negative size must not pass, as make_tree casts it to size_t.
    if (files < 1 || files > 4000 || bytes < 0) return 2;
    // Static storage starts zeroed, and only the lock is set up here before the transfers use the
    // state.
    static AppState app;
    InitializeCriticalSection(&app.lock);
    app.lock_ready = 1;
    wchar_t temp[MAX_PATH], root[1024];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its path with a backslash, so none is added; the process id keeps
    // simultaneous runs apart.
    swprintf(root, 1024, L"%lswalk-bench-%lu", temp, (unsigned long)GetCurrentProcessId());
    if (!make_tree(root, files, bytes)) {
        fprintf(stderr, "the tree could not be made\n");
        return 1;
    }
    int result = 0;
    for (unsigned workers : counts) {
        transfer_set_walk_workers(workers);
        std::vector<double> runs;
        // Every run gets a new transfer, and only the walk itself lies between the two clock
        // readings, not the allocation or the release.
        for (int r = 0; r < 3 && result == 0; ++r) {
            OutgoingTransfer *t = transfer_outgoing_new(&app);
            if (t == NULL) return 1;
            t->top_count = 1;
            wcscpy(t->top_paths[0], root);
            double a = seconds_now();
            int ok = transfer_walk_top_paths(t);
            runs.push_back(seconds_now() - a);
            // The walk must list the files, the root and each folder used: 1000 files give 1000 +
            // 1 + 100 = 1101 entries, 30 files give 30 + 1 + 30 = 61. A walk that skipped
            // something would otherwise pass as a fast one.
            if (!ok || t->entry_count != (uint32_t)(files + 1 + (files < 100 ? files : 100))) result = 1;
            transfer_outgoing_free(t);
        }
        if (result != 0) {
            fprintf(stderr, "the walk failed\n");
            break;
        }
        std::sort(runs.begin(), runs.end());
        // After sorting, index 1 of the three runs is the median; a failed run has left the loop
        // above, so all three exist here. The worker count printed is the one the walk reports.
        printf("workers %u: %.3f s median of 3 (%.3f to %.3f), %.0f files/s\n", transfer_walk_workers(), runs[1],
               runs[0], runs[2], files / runs[1]);
    }
    if (result == 0) {
        // The current table is fetched before the timed one replaces it, since the wrappers call
        // through it.
        g_system = transfer_file_calls();
        static const TransferFileCalls timed = {timed_attributes, timed_open,      timed_information, timed_find_first,
                                                timed_find_next,  timed_find_close, timed_read,        timed_close,
                                                timed_index};
        transfer_set_file_calls(&timed);
        // No workers, so that the call times add up to at most the elapsed time and the remainder
        // below makes sense.
        transfer_set_walk_workers(0);
        OutgoingTransfer *t = transfer_outgoing_new(&app);
        if (t == NULL) return 1;
        t->top_count = 1;
        wcscpy(t->top_paths[0], root);
        double a = seconds_now();
        int ok = transfer_walk_top_paths(t);
        double total = seconds_now() - a, calls = 0;
        transfer_outgoing_free(t);
        transfer_set_file_calls(NULL);
        if (!ok) return 1;
        printf("profile, walk thread alone: %.1f us a file in all\n", total * 1e6 / files);
        for (int k = 0; k < CALL_KINDS; ++k) {
            calls += g_spent[k];
            // The columns are linked: time per file is calls per file times time per call, so 2
            // calls of 5 us show as 10 us. A kind that was never called prints 0 instead of
            // dividing by zero.
            printf("  %-28s %6.1f us a file (%.2f calls a file, %.1f us each)\n", k_call_names[k],
                   g_spent[k] * 1e6 / files, (double)g_calls[k] / files,
                   g_calls[k] ? g_spent[k] * 1e6 / (double)g_calls[k] : 0.0);
        }
        // What no wrapper accounts for, including the small cost of the timing itself.
        printf("  %-28s %6.1f us a file\n", "the rest (hashing, wipes)", (total - calls) * 1e6 / files);
    }
    remove_tree(root, files);
    return result;
}
