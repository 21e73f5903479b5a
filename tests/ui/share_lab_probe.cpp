// Reads and drives the sharing window of the running program from a second process of the same
// Wine server, for the sharing lab:
//   share-lab-probe state            visible, title, status, view button, stop button (one a line)
//   share-lab-probe frames           "SENT RECEIVED" from the title of an active session
//   share-lab-probe frame-rect       the screen rectangle below the button band: X Y W H
//   share-lab-probe press 1|2        the View or Stop/Done button, as a click sends it
//   share-lab-probe share-command    the settings menu's "Share screen..." of the main window
//   share-lab-probe box              the open message box: its caption and text, or "none"
//   share-lab-probe box-answer ID    presses the message box's button ID (1 OK, 6 Yes, 7 No)
//   share-lab-probe picker SOURCE INPUT SPEAKER   the audio picker: chooses the items (SOURCE and
//                                    INPUT "-" in listen mode), ticks the confirmation, Continue
// Prints UTF-8; exit code 1 when the window asked for is not there.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

static void print_utf8(const wchar_t *prefix, const wchar_t *text)
{
    wchar_t line[2048];
    _snwprintf(line, 2047, L"%ls%ls", prefix, text);
    line[2047] = 0;
    for (wchar_t *c = line; *c; ++c)
        if (*c == L'\r' || *c == L'\n') *c = L' ';
    char out[8192];
    int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, out, (int)sizeof(out), NULL, NULL);
    if (n <= 0) out[0] = 0;
    printf("%s\n", out);
}

static void text_of(HWND window, wchar_t *out, int capacity)
{
    out[0] = 0;
    if (window != NULL) SendMessageW(window, WM_GETTEXT, (WPARAM)capacity, (LPARAM)out);
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) return 2;
    const wchar_t *verb = argv[1];
    HWND share = FindWindowW(L"QuorvestiXpRealtimeScreen", NULL);
    wchar_t text[2048];
    if (lstrcmpW(verb, L"share-command") == 0) {
        HWND main = FindWindowW(L"QuorvestiXpWindow", NULL);
        if (main == NULL) return 1;
        PostMessageW(main, WM_COMMAND, 1228, 0);
    } else if (lstrcmpW(verb, L"box") == 0 || lstrcmpW(verb, L"box-answer") == 0) {
        HWND box = FindWindowW(L"#32770", NULL);
        if (box == NULL) {
            printf("none\n");
            return lstrcmpW(verb, L"box") == 0 ? 0 : 1;
        }
        if (lstrcmpW(verb, L"box-answer") == 0) {
            if (argc < 3) return 2;
            int id = _wtoi(argv[2]);
            if (GetDlgItem(box, id) == NULL) return 1;
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(box, id));
        } else {
            text_of(box, text, 2048);
            print_utf8(L"caption ", text);
            // the text's STATIC (the icon's has none)
            for (HWND c = FindWindowExW(box, NULL, L"Static", NULL); c != NULL; c = FindWindowExW(box, c, L"Static", NULL)) {
                text_of(c, text, 2048);
                if (text[0] != 0) print_utf8(L"text ", text);
            }
        }
    } else if (lstrcmpW(verb, L"picker") == 0) {
        if (argc < 5) return 2;
        HWND picker = FindWindowW(L"QuorvestiXpAudioPicker", NULL);
        if (picker == NULL) {
            printf("no picker\n");
            return 1;
        }
        text_of(picker, text, 2048);
        print_utf8(L"title ", text);
        if (lstrcmpW(argv[2], L"-") != 0) {
            HWND source = GetDlgItem(picker, 10);
            SendMessageW(source, CB_SETCURSEL, (WPARAM)_wtoi(argv[2]), 0);
            SendMessageW(picker, WM_COMMAND, MAKEWPARAM(10, CBN_SELCHANGE), (LPARAM)source);
        }
        if (lstrcmpW(argv[3], L"-") != 0) {
            HWND input = GetDlgItem(picker, 11);
            printf("inputs %d\n", (int)SendMessageW(input, CB_GETCOUNT, 0, 0));
            SendMessageW(input, CB_SETCURSEL, (WPARAM)_wtoi(argv[3]), 0);
        }
        HWND speaker = GetDlgItem(picker, 12);
        printf("speakers %d\n", (int)SendMessageW(speaker, CB_GETCOUNT, 0, 0));
        SendMessageW(speaker, CB_SETCURSEL, (WPARAM)_wtoi(argv[4]), 0);
        SendMessageW(GetDlgItem(picker, 13), BM_SETCHECK, BST_CHECKED, 0);
        PostMessageW(picker, WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), (LPARAM)GetDlgItem(picker, 1));
    } else if (share == NULL) {
        printf("no sharing window\n");
        return 1;
    } else if (lstrcmpW(verb, L"state") == 0) {
        printf("visible %d\n", IsWindowVisible(share) ? 1 : 0);
        text_of(share, text, 2048);
        print_utf8(L"title ", text);
        text_of(FindWindowExW(share, NULL, L"STATIC", NULL), text, 2048);
        print_utf8(L"status ", text);
        HWND view = GetDlgItem(share, 1);
        text_of(view, text, 2048);
        print_utf8(IsWindowVisible(view) ? L"view " : L"view hidden ", text);
        text_of(GetDlgItem(share, 2), text, 2048);
        print_utf8(L"stop ", text);
    } else if (lstrcmpW(verb, L"frames") == 0) {
        text_of(share, text, 2048);
        unsigned long sent = 0, received = 0;
        const wchar_t *at = wcsstr(text, L"Sent ");
        if (at == NULL || swscanf(at, L"Sent %lu / Received %lu", &sent, &received) != 2) {
            printf("none\n");
            return 1;
        }
        printf("%lu %lu\n", sent, received);
    } else if (lstrcmpW(verb, L"frame-rect") == 0) {
        RECT r;
        GetClientRect(share, &r);
        POINT p = {0, 52};
        ClientToScreen(share, &p);
        printf("%ld %ld %ld %ld\n", (long)p.x, (long)p.y, (long)(r.right - r.left), (long)(r.bottom - r.top - 52));
    } else if (lstrcmpW(verb, L"press") == 0 && argc > 2) {
        int id = _wtoi(argv[2]);
        PostMessageW(share, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(share, id));
    } else {
        return 2;
    }
    fflush(stdout);
    return 0;
}
