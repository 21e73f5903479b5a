// The self-test modes and steps 3 to 5 of "--self-test" shown able to fail. Each case runs this
// program again as the product (app_win_main with the mode's switch) after putting one fault in
// through a seam of the product: a store that refuses one write, a pipe peer of another user, a
// folder that lists without its file, a heap that refuses, a font that never wraps. The child's
// exit code must be the mode's own failure code and its standard error must hold the line that
// names the check the fault breaks. The fault is never anything the mode itself reads.
#include <gtest/gtest.h>
#include <windows.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "agent/agent_pipe.h"
#include "app/app_main.h"
#include "store/store_db.h"
#include "transfer/transfer_files.h"
#include "ui/image_budget.h"
#include "ui/text_layout.h"

namespace {

// --- the faults, put in by the child before the mode runs -------------------------------------

const char *g_trigger;

// Every connection of the store gets the fault's TEMP trigger, so the refusal survives a reopen.
void add_trigger(sqlite3 *db)
{
    if (sqlite3_exec(db, g_trigger, NULL, NULL, NULL) != SQLITE_OK)
        fprintf(stderr, "fault not in place: %s\n", sqlite3_errmsg(db));
}

void refuse(const char *trigger)
{
    g_trigger = trigger;
    store_set_open_hook(add_trigger);
}

// The pipe server sees every client as LocalSystem (S-1-5-18), not as this user.
bool other_user(HANDLE, std::string &sid)
{
    static const unsigned char local_system[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    sid.assign((const char *)local_system, sizeof local_system);
    return true;
}

AgentPipeSystem g_pipe;

// A listing that never shows the file "Nested.txt".
TransferFileCalls g_files, g_system_files;
bool hidden(const WIN32_FIND_DATAW *found) { return wcscmp(found->cFileName, L"Nested.txt") == 0; }
BOOL WINAPI next_unhidden(HANDLE find, LPWIN32_FIND_DATAW found)
{
    BOOL ok;
    do {
        ok = g_system_files.find_next(find, found);
    } while (ok && hidden(found));
    return ok;
}
HANDLE WINAPI first_unhidden(LPCWSTR pattern, LPWIN32_FIND_DATAW found)
{
    HANDLE find = g_system_files.find_first(pattern, found);
    if (find != INVALID_HANDLE_VALUE && hidden(found) && !next_unhidden(find, found)) {
        g_system_files.find_close(find);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return find;
}

// A heap with nothing to give.
void *no_block(size_t, size_t) { return NULL; }
void *no_resize(void *, size_t) { return NULL; }
const ImageBudgetHeap k_empty_heap = {no_block, no_resize, free};

// A font under which every text fits in any width.
BOOL WINAPI fits_always(HDC dc, LPCWSTR text, int count, int max_width, LPINT fit, LPINT widths, LPSIZE size)
{
    BOOL ok = GetTextExtentExPointW(dc, text, count, max_width, fit, widths, size);
    if (ok && fit != NULL) *fit = count;
    return ok;
}
const TextLayoutGdiCalls k_wide_font = {GetTextMetricsW, fits_always, GetTextExtentPoint32W};

struct Case {
    const char *name;
    const wchar_t *mode;
    void (*fault)();
    int code;
    const char *line;  // how a line of the child's standard error begins (a number in it ends there)
};

const Case k_modes[] = {
    {"device list: the hidden list cannot be stored", L"--device-list-self-test",
     [] {
         refuse("CREATE TEMP TRIGGER qv_fault BEFORE INSERT ON main.metadata WHEN NEW.name='xp-hidden-directory-v1' "
                "BEGIN SELECT RAISE(ABORT,'injected'); END");
     },
     18, "XP device reset failed line 4"},
    {"outbox: a cancel cannot be stored", L"--outbox-self-test",
     [] {
         refuse("CREATE TEMP TRIGGER qv_fault BEFORE UPDATE ON main.outbox WHEN NEW.state=5 "
                "BEGIN SELECT RAISE(ABORT,'injected'); END");
     },
     19, "XP outbox failed line 4"},
    // the receiver cannot retain the manifest, so the transfer fails instead of committing
    {"route: the received manifest cannot be stored", L"--agent-route-self-test",
     [] {
         refuse("CREATE TEMP TRIGGER qv_fault BEFORE INSERT ON main.transfer_manifests "
                "BEGIN SELECT RAISE(ABORT,'injected'); END");
     },
     27, "XP route fixture failed line 114, "},
    {"boundary: a finished transfer cannot be hidden", L"--agent-boundary-self-test",
     [] {
         refuse("CREATE TEMP TRIGGER qv_fault BEFORE INSERT ON main.hidden_records "
                "BEGIN SELECT RAISE(ABORT,'injected'); END");
     },
     24, "XP Agent boundary test failed: Only terminal selected-peer transfer hidden"},
    {"system language: the pipe's client is another user", L"--agent-system-language-self-test",
     [] {
         g_pipe = agent_pipe_system();
         g_pipe.client_user_sid = other_user;
         agent_pipe_set_system(&g_pipe);
     },
     28, "XP system-language policy: The local app connection closed"},
    {"attachment: the folder lists without its file", L"--agent-attachment-self-test",
     [] {
         g_system_files = *transfer_file_calls();
         g_files = g_system_files;
         g_files.find_first = first_unhidden;
         g_files.find_next = next_unhidden;
         transfer_set_file_calls(&g_files);
     },
     23, "XP Agent attachment test failed: Native file/folder summary"},
};

const Case k_battery[] = {
    {"step 3: a received text's receipt cannot be stored", L"--self-test",
     [] {
         refuse("CREATE TEMP TRIGGER qv_fault BEFORE INSERT ON main.incoming_receipts "
                "BEGIN SELECT RAISE(ABORT,'injected'); END");
     },
     13, "XP network self-test failed at line 6884"},
    {"step 4: the decoder's heap refuses", L"--self-test", [] { image_budget_set_heap(&k_empty_heap); }, 14,
     "image decoder self-test: the 1 x 1 PNG gave code 3"},
    {"step 5: the font never wraps", L"--self-test", [] { textlayout_set_gdi_calls(&k_wide_font); }, 15,
     "UI unit check failed: the first sample did not wrap into 3 lines or more at 120 pixels"},
};

const Case *find_case(const char *name)
{
    for (const Case &c : k_modes)
        if (strcmp(c.name, name) == 0) return &c;
    for (const Case &c : k_battery)
        if (strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

int run_child(const char *name)
{
    const Case *c = find_case(name);
    if (c == nullptr) {
        fprintf(stderr, "no fault case \"%s\"\n", name);
        return 2;
    }
    c->fault();
    std::wstring line = std::wstring(L"quorvesti-xp.exe ") + c->mode;
    return app_win_main(GetModuleHandleW(NULL), NULL, line.c_str(), SW_HIDE);
}

// --- the parent: one child per case, all at once ----------------------------------------------

const DWORD k_bound_ms = 600000;

struct Child {
    const Case *c;
    std::wstring output;
    PROCESS_INFORMATION process;
    bool started;
};

std::wstring wide(const char *text)
{
    std::wstring out;
    for (; *text; ++text) out += (wchar_t)(unsigned char)*text;
    return out;
}

// CreateProcessW, started again (at most three times in all, said on standard output) only when
// it failed with ERROR_INTERNAL_ERROR: Wine's answer when the new process died in Wine's own
// start-up, before the server heard from it and so before any code of the image ran; seen once
// on a loaded two-core machine. Any other failure, and anything a started child does, stands.
typedef BOOL(WINAPI *CreateProcessCall)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                        LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);

bool create_child(CreateProcessCall create, const wchar_t *image, std::wstring command, STARTUPINFOW *si,
                  PROCESS_INFORMATION *process, const char *name)
{
    for (int attempt = 1;; ++attempt) {
        std::wstring line = command;  // CreateProcessW may write into its command line
        if (create(image, &line[0], NULL, NULL, TRUE, 0, NULL, NULL, si, process)) return true;
        DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == 3) {
            SetLastError(error);
            return false;
        }
        printf("%s: environment: Wine's CreateProcessW failed with ERROR_INTERNAL_ERROR, the new process died "
               "in Wine's start-up (attempt %d); starting again\n", name, attempt);
    }
}

bool start(Child &child, const std::wstring &folder, int index)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    child.output = folder + L"\\case-" + std::to_wstring(index) + L".txt";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE out = CreateFileW(child.output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (out == INVALID_HANDLE_VALUE) return false;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
    std::wstring command = L"\"" + std::wstring(self) + L"\" --fault \"" + wide(child.c->name) + L"\"";
    child.started = create_child(CreateProcessW, self, command, &si, &child.process, child.c->name);
    DWORD error = GetLastError();
    CloseHandle(out);
    SetLastError(error);
    return child.started;
}

std::string read_lines(const std::wstring &path)
{
    std::string text;
    FILE *f = _wfopen(path.c_str(), L"rb");
    if (f == NULL) return text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    fclose(f);
    std::string lf;
    for (char ch : text)
        if (ch != '\r') lf += ch;
    return lf;
}

// Some line begins with the start; a number the start ends with is the line's whole number.
bool has_line(const std::string &text, const std::string &start)
{
    size_t at = 0;
    while ((at = text.find(start, at)) != std::string::npos) {
        bool at_line_start = at == 0 || text[at - 1] == '\n';
        size_t end = at + start.size();
        bool number_goes_on =
            isdigit((unsigned char)start.back()) && end < text.size() && isdigit((unsigned char)text[end]);
        if (at_line_start && !number_goes_on) return true;
        at = end;
    }
    return false;
}

void run_cases(const Case *cases, size_t count)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + L"qv-selftest-faults-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                          std::to_wstring(GetTickCount());
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL));
    std::vector<Child> children(count);
    for (size_t i = 0; i < count; ++i) {
        children[i].c = &cases[i];
        children[i].started = false;
        EXPECT_TRUE(start(children[i], folder, (int)i)) << cases[i].name << ": not started, " << GetLastError();
    }
    DWORD began = GetTickCount();
    for (Child &child : children) {
        if (!child.started) continue;
        DWORD spent = GetTickCount() - began;
        DWORD wait = WaitForSingleObject(child.process.hProcess, spent < k_bound_ms ? k_bound_ms - spent : 0);
        DWORD code = 0;
        if (wait != WAIT_OBJECT_0) {
            TerminateProcess(child.process.hProcess, 1);
            WaitForSingleObject(child.process.hProcess, 10000);
            ADD_FAILURE() << child.c->name << ": the mode did not end within " << k_bound_ms / 1000 << " s";
        } else {
            GetExitCodeProcess(child.process.hProcess, &code);
            std::string err = read_lines(child.output);
            EXPECT_EQ((DWORD)child.c->code, code) << child.c->name << "; it wrote:\n" << err;
            EXPECT_TRUE(has_line(err, child.c->line))
                << child.c->name << ": no line beginning \"" << child.c->line << "\"; it wrote:\n" << err;
            EXPECT_EQ(std::string::npos, err.find("fault not in place")) << child.c->name << "\n" << err;
            printf("%s: exit %lu, \"%s\"\n", child.c->name, (unsigned long)code, child.c->line);
        }
        CloseHandle(child.process.hProcess);
        CloseHandle(child.process.hThread);
        DeleteFileW(child.output.c_str());
    }
    RemoveDirectoryW(folder.c_str());
}

// The start's own rule: only ERROR_INTERNAL_ERROR starts again, three attempts at most.
int g_create_calls;
DWORD g_create_errors[3];

BOOL WINAPI scripted_create(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                            LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION process)
{
    DWORD error = g_create_calls < 3 ? g_create_errors[g_create_calls] : 0;
    ++g_create_calls;
    if (error == 0) {
        memset(process, 0, sizeof *process);
        return TRUE;
    }
    SetLastError(error);
    return FALSE;
}

TEST(SelfTestFaults, OnlyWinesStartUpFailureStartsAChildAgain)
{
    const struct {
        const char *what;
        DWORD errors[3];
        bool started;
        int calls;
        DWORD error;
    } cases[] = {
        {"started at once", {0, 0, 0}, true, 1, 0},
        {"Wine's start-up failed once", {ERROR_INTERNAL_ERROR, 0, 0}, true, 2, 0},
        {"Wine's start-up failed every time", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
         false, 3, ERROR_INTERNAL_ERROR},
        {"the image is missing", {ERROR_FILE_NOT_FOUND, 0, 0}, false, 1, ERROR_FILE_NOT_FOUND},
        {"refused after Wine's failure", {ERROR_INTERNAL_ERROR, ERROR_ACCESS_DENIED, 0}, false, 2,
         ERROR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        g_create_calls = 0;
        memcpy(g_create_errors, c.errors, sizeof g_create_errors);
        STARTUPINFOW si = {};
        PROCESS_INFORMATION process;
        bool started = create_child(scripted_create, L"child.exe", L"child.exe --fault x", &si, &process, c.what);
        DWORD error = GetLastError();
        EXPECT_EQ(c.started, started) << c.what;
        EXPECT_EQ(c.calls, g_create_calls) << c.what;
        if (!c.started) {
            EXPECT_EQ(c.error, error) << c.what;
        }
    }
}

TEST(SelfTestFaults, ModesEndWithTheirOwnCode) { run_cases(k_modes, sizeof k_modes / sizeof k_modes[0]); }

TEST(SelfTestFaults, BatteryStepsEndWithTheirCode) { run_cases(k_battery, sizeof k_battery / sizeof k_battery[0]); }

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--fault") == 0) return run_child(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
