// Receive, refuse and cancel on transfer rows. The engine's calls take the application lock
// themselves and may send on a control session, so none of them runs under the lock here.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/ui_text.h"
#include "store/history.h"
#include "transfer/incoming_transfer.h"
#include "ui/conversation.h"
#include "ui/message_box.h"
#include "ui/transfer_rows.h"

namespace {

// The same words in every language: the receiver's own fixed error.
const wchar_t k_receive_failed[] =
    L"\x65E0\x6CD5\x5F00\x59CB\x63A5\x6536\x3002\x8BF7\x68C0\x67E5\x76EE\x6807\x76EE\x5F55\x3001\x5269\x4F59"
    L"\x7A7A\x95F4\x548C\x8FDE\x63A5\x72B6\x6001\x3002";

#ifndef BIF_NEWDIALOGSTYLE
// Supplied for SDK headers that leave this flag out at the Windows version they are set to.
#define BIF_NEWDIALOGSTYLE 0x0040
#endif

// Needs room for MAX_PATH units in out, since the shell call is given no length. Cancelling gives
// 0, as does a choice without a file system path.
int shell_choose_folder(HWND owner, const wchar_t *title, wchar_t *out)
{
    BROWSEINFOW info;
    memset(&info, 0, sizeof(info));
    info.hwndOwner = owner;
    info.lpszTitle = title;
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    LPITEMIDLIST list = SHBrowseForFolderW(&info);
    if (list == NULL) return 0;
    out[0] = 0;
    int ok = SHGetPathFromIDListW(list, out) && out[0] != 0;
    // The item list belongs to the caller and comes from the COM allocator, so it is freed here
    // whether or not a path was read.
    CoTaskMemFree(list);
    return ok;
}

UiFolderChooser g_chooser = shell_choose_folder;

// True only for an incoming transfer still waiting for an answer; outgoing rows and offers already
// answered fail the test.
bool is_offer(const HistoryRecord *r)
{
    return r->kind == HISTORY_KIND_TRANSFER && !r->outgoing && r->transfer_status == TRANSFER_STATUS_OFFERED;
}

}  // namespace

void ui_set_folder_chooser(UiFolderChooser chooser) { g_chooser = chooser != NULL ? chooser : shell_choose_folder; }

void ui_accept_offer_to_folder(AppState *app, HistoryRecord *record)
{
    if (app == NULL || record == NULL || !is_offer(record)) return;
    wchar_t folder[MAX_PATH + 1];
    memset(folder, 0, sizeof(folder));
    // Cancelling the dialog returns before the engine is called, so the offer stays unanswered.
    if (!g_chooser(app->main_window, ui_text(app, UI_TEXT_RECEIVE), folder)) return;
    // The array has one unit more than MAX_PATH, so the text ends even if a replaced chooser fills
    // all MAX_PATH units.
    folder[MAX_PATH] = 0;
    if (!transfer_accept_offer(app, record->id, folder)) {
        diag_log_event(app, "transfer-accept-refused", 0);
        ui_message_box(app->main_window, k_receive_failed, L"Quorvesti", MB_ICONERROR);
    }
}

void ui_reject_selected_offer(AppState *app)
{
    // Static storage keeps the record off the stack, but makes the function unfit for calls from
    // two threads at once. The record is wiped after use because it would otherwise outlive the
    // call.
    static HistoryRecord record;
    if (ui_get_selected_history_item(app, &record) >= 0 && is_offer(&record)) transfer_reject_offer(app, record.id);
    SecureZeroMemory(&record, sizeof(record));
}

void ui_cancel_selected_transfer(AppState *app)
{
    static HistoryRecord record;
    // Direction is not tested, so outgoing and incoming transfers can both be cancelled, but only
    // while offered or running; a completed one is left alone.
    if (ui_get_selected_history_item(app, &record) >= 0 && record.kind == HISTORY_KIND_TRANSFER &&
        (record.transfer_status == TRANSFER_STATUS_OFFERED || record.transfer_status == TRANSFER_STATUS_TRANSFERRING))
        transfer_cancel(app, record.id);
    SecureZeroMemory(&record, sizeof(record));
}
