// Reads the running program's main window for the views lab, from a second process of the same
// Wine server: what the device list and chat title show, where a row or the composer sits on the
// screen (for xdotool), and asks it to close or exit as the window and the tray menu do.
//   views-lab-probe devices|title|composer|composer-length|attach|history-count|visible
//   views-lab-probe row-point N | history-point N | composer-point | yes-point | close | exit
//   views-lab-probe allow-assistant | endpoint   (the settings menu's assistant items)
// (history-point -1 is the last row)
// Prints UTF-8 lines; exit code 1 when there is no main window.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

static void print_utf8(const wchar_t *text)
{
    char out[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, (int)sizeof(out), NULL, NULL);
    if (n <= 0) out[0] = 0;
    printf("%s\n", out);
}

static void print_center(HWND child, const RECT *inside)
{
    POINT p = {(inside->left + inside->right) / 2, (inside->top + inside->bottom) / 2};
    ClientToScreen(child, &p);
    printf("%ld %ld\n", (long)p.x, (long)p.y);
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) return 2;
    HWND window = FindWindowW(L"QuorvestiXpWindow", NULL);
    if (window == NULL) {
        printf("no main window\n");
        return 1;
    }
    const wchar_t *verb = argv[1];
    HWND devices = GetDlgItem(window, 1001);
    HWND history = GetDlgItem(window, 1002);
    HWND composer = GetDlgItem(window, 1003);
    HWND attach = GetDlgItem(window, 1004);
    wchar_t text[1024];
    if (lstrcmpW(verb, L"devices") == 0) {
        int count = (int)SendMessageW(devices, LB_GETCOUNT, 0, 0);
        printf("count %d\n", count);
        for (int i = 0; i < count; ++i) {
            LRESULT length = SendMessageW(devices, LB_GETTEXTLEN, (WPARAM)i, 0);
            text[0] = 0;
            if (length >= 0 && length < 1023) SendMessageW(devices, LB_GETTEXT, (WPARAM)i, (LPARAM)text);
            print_utf8(text);
        }
    } else if (lstrcmpW(verb, L"title") == 0) {
        HWND first = FindWindowExW(window, NULL, L"STATIC", NULL);
        HWND second = first != NULL ? FindWindowExW(window, first, L"STATIC", NULL) : NULL;
        text[0] = 0;
        if (second != NULL) GetWindowTextW(second, text, 1024);
        print_utf8(text);
    } else if (lstrcmpW(verb, L"composer") == 0) {
        // another process's edit text comes by WM_GETTEXT only, not GetWindowText
        text[0] = 0;
        SendMessageW(composer, WM_GETTEXT, 1024, (LPARAM)text);
        print_utf8(text);
    } else if (lstrcmpW(verb, L"composer-length") == 0) {
        printf("%d\n", (int)SendMessageW(composer, WM_GETTEXTLENGTH, 0, 0));
    } else if (lstrcmpW(verb, L"attach") == 0) {
        // the attach button names how many attachments are staged
        text[0] = 0;
        SendMessageW(attach, WM_GETTEXT, 1024, (LPARAM)text);
        print_utf8(text);
    } else if (lstrcmpW(verb, L"history-point") == 0 && argc > 2) {
        int row = _wtoi(argv[2]);
        if (row < 0) row += (int)SendMessageW(history, LB_GETCOUNT, 0, 0);
        RECT r;
        if (row < 0 || SendMessageW(history, LB_GETITEMRECT, (WPARAM)row, (LPARAM)&r) == LB_ERR) return 1;
        RECT client;
        GetClientRect(history, &client);
        POINT middle = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        if (!PtInRect(&client, middle)) {
            printf("row %d is scrolled out of view\n", row);
            return 1;
        }
        print_center(history, &r);
    } else if (lstrcmpW(verb, L"history-count") == 0) {
        printf("%d\n", (int)SendMessageW(history, LB_GETCOUNT, 0, 0));
    } else if (lstrcmpW(verb, L"visible") == 0) {
        printf("%d\n", IsWindowVisible(window) ? 1 : 0);
    } else if (lstrcmpW(verb, L"row-point") == 0 && argc > 2) {
        RECT r;
        if (SendMessageW(devices, LB_GETITEMRECT, (WPARAM)_wtoi(argv[2]), (LPARAM)&r) == LB_ERR) return 1;
        print_center(devices, &r);
    } else if (lstrcmpW(verb, L"composer-point") == 0) {
        RECT r;
        GetClientRect(composer, &r);
        print_center(composer, &r);
    } else if (lstrcmpW(verb, L"yes-point") == 0) {
        // the "Yes" button of the program's open question box
        HWND box = FindWindowW(L"#32770", NULL);
        HWND yes = box != NULL ? GetDlgItem(box, IDYES) : NULL;
        if (yes == NULL) {
            printf("no question open\n");
            return 1;
        }
        RECT r;
        GetClientRect(yes, &r);
        print_center(yes, &r);
    } else if (lstrcmpW(verb, L"close") == 0) {
        PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    } else if (lstrcmpW(verb, L"exit") == 0) {
        PostMessageW(window, WM_COMMAND, 1302, 0);  // the tray menu's Exit
    } else if (lstrcmpW(verb, L"allow-assistant") == 0) {
        PostMessageW(window, WM_COMMAND, 1226, 0);  // the settings menu's assistant access item
    } else if (lstrcmpW(verb, L"endpoint") == 0) {
        // the settings menu's "Copy AI assistant endpoint": its box shows the endpoint, which is
        // read from the box's text as a user reads it, and the box is closed with OK
        PostMessageW(window, WM_COMMAND, 1227, 0);
        HWND box = NULL;
        for (int i = 0; i < 600 && box == NULL; ++i) {
            box = FindWindowW(L"#32770", NULL);
            if (box == NULL) Sleep(100);
        }
        if (box == NULL) {
            printf("no endpoint box\n");
            return 1;
        }
        text[0] = 0;
        for (int i = 0; i < 100 && text[0] == 0; ++i) {
            GetDlgItemTextW(box, 0xFFFF, text, 1024);  // a message box's text
            if (text[0] == 0) Sleep(100);
        }
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        print_utf8(text);
    } else {
        return 2;
    }
    fflush(stdout);
    return 0;
}
