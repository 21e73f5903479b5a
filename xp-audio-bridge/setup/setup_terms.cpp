/*
 * Asks for consent to the install terms in a modal dialog, returning 0 for agreement and 1 for
 * refusal or failure. The UTF-8 text is converted to UTF-16, gets its line ends expanded in a
 * static buffer, and reaches the dialog procedure as the dialog parameter. The procedure ends the
 * dialog with IDOK or IDCANCEL, which comes back as the answer.
 */
#include "setup_flow.h"
#include "setup_os.h"
#include "setup_text.h"

// Room for the text with a carriage return before each of its line feeds.
static wchar_t g_terms_dialog_text[2 * SETUP_TERMS_UNITS];

int setup_show_terms()
{
    static wchar_t wide[SETUP_TERMS_UNITS];
    // Length -1 converts the terminating null too, so terms too long for the buffer give 0 and
    // stop here instead of being shown cut short.
    int units = os().MultiByteToWideChar(CP_UTF8, 0, SetupTermsText, -1, wide, SETUP_TERMS_UNITS);
    if (units <= 0) {
        setup_print_failure("install_terms_unavailable", os().GetLastError());
        return 1;
    }
    wide[SETUP_TERMS_UNITS - 1] = 0;
    size_t out = 0;
    // A pass writes at most two units, and the strict bound keeps one for the terminator. "a\nb"
    // becomes a, CR, LF, b, while an existing CR LF stays as it is.
    for (size_t i = 0; wide[i] && out + 2 < sizeof g_terms_dialog_text / sizeof(wchar_t); ++i) {
        if (wide[i] == L'\n' && (i == 0 || wide[i - 1] != L'\r')) g_terms_dialog_text[out++] = L'\r';
        g_terms_dialog_text[out++] = wide[i];
    }
    g_terms_dialog_text[out] = 0;
    INT_PTR answer = os().DialogBoxParamW(os().GetModuleHandleW(nullptr), MAKEINTRESOURCEW(SETUP_TERMS_DIALOG),
                                          nullptr, setup_terms_dialog_proc,
                                          reinterpret_cast<LPARAM>(g_terms_dialog_text));
    // -1 means the dialog could not be run, which is reported apart from a user's refusal.
    if (answer == -1) {
        setup_print_failure("install_terms_unavailable", os().GetLastError());
        return 1;
    }
    if (answer == IDOK) return 0;
    setup_print_failure("cancelled", ERROR_CANCELLED);
    return 1;
}

INT_PTR CALLBACK setup_terms_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_INITDIALOG:
        os().SetWindowTextW(dialog, L"Quorvesti Windows XP 音频桥");
        os().SetDlgItemTextW(dialog, SETUP_TERMS_INTRO, L"关闭播放器和音频应用后，阅读以下条款。");
        os().SetDlgItemTextW(dialog, IDOK, L"同意并安装");
        os().SetDlgItemTextW(dialog, IDCANCEL, L"取消");
        // Nobody agrees to terms they could not be shown.
        if (!os().SetDlgItemTextW(dialog, SETUP_TERMS_TEXT, reinterpret_cast<const wchar_t *>(lparam)))
            os().EndDialog(dialog, IDCANCEL);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wparam) == IDOK) {
            os().EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wparam) == IDCANCEL) {
            os().EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        os().EndDialog(dialog, IDCANCEL);
        return TRUE;
    default:
        return FALSE;
    }
}
