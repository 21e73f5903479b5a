// Bridge mode changes the user's sound setup, so the sharing window helps to undo it: the prompt
// to switch the player to the bridge once local monitoring plays, and the restore-local-sound
// mode, which keeps monitoring going until the user confirms and the program has verified that
// the former speakers are back and Windows no longer plays to the bridge.
#include "ui/share_window.h"

#include <stdio.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "share/audio_recovery.h"
#include "share/rt_session.h"
#include "share/rt_state.h"
#include "ui/message_box.h"

// Guides a bridge-mode user from the switch prompt back to normal sound. When
// share_prompt_player_output gets a refusal or finds the route changed, it fails the session and
// calls share_enter_restore_mode, which ends sending but leaves the audio worker running. The
// window then shows the restore text until share_confirm_restore gets a yes and
// recovery_restore_confirmed returns RESTORE_DONE; other outcomes keep restore mode for another
// try. Both questions run a message loop, so modal_busy is set around them and
// share_window_current is asked before share is used again.
static void product_name(const DeviceEntry *entry, wchar_t out[33])
{
    memcpy(out, entry->identity.product_name, sizeof(wchar_t) * 32);
    out[32] = 0;
}

// True only while the recorded route belongs to the running sharing: screen and audio sessions
// both active, both started from this side, and both ids equal to the recorded ones.
// share_stop_media_keep_session clears route_recorded, which makes this false.
bool share_route_matches(const ShareWindow *share, const RtEngineStatus *screen, const RtEngineStatus *audio,
                         int with_sound, int monitoring)
{
    return share->route_recorded && with_sound && monitoring && screen->state == RT_STATE_ACTIVE &&
           audio->state == RT_STATE_ACTIVE && screen->inviter && audio->inviter &&
           memcmp(share->route_screen_id, screen->session_id, 16) == 0 &&
           memcmp(share->route_audio_id, audio->session_id, 16) == 0;
}

static int monitoring(const ShareWindow *share)
{
    // An atomic read that changes nothing; the cast only removes const for the call.
    return InterlockedCompareExchange((volatile LONG *)&share->worker.monitoring, 0, 0) != 0;
}

// Returns true when the sharing may go on, also when there is nothing to ask. False means that the
// window is no longer current or that restore mode has begun.
bool share_prompt_player_output(ShareWindow *share, const RtEngineStatus *screen, const RtEngineStatus *audio,
                                int with_sound)
{
    // A route that is not ready yet leaves output_prompt_shown at 0, so a later call can still
    // ask.
    if (share->selection.mode != 2 || share->output_prompt_shown ||
        !share_route_matches(share, screen, audio, with_sound, monitoring(share)))
        return true;
    AppState *app = share->app;
    // Set before the box opens, because its message loop could lead back here and ask twice.
    share->output_prompt_shown = 1;
    share->modal_busy = 1;
    wchar_t speakers[33];
    product_name(&share->selection.speaker, speakers);
    wchar_t text[1400];
    _snwprintf(text, 1399,
               L"本机监听已就绪。现在可以把播放器的声音输出切换为 Quorvesti System Audio。\n\n声音会同时从这些扬声器播放：\n%ls"
               L"\n\n切换后请确认本机能听到声音，再点击“确定”。取消会结束共享；如果已切换，请恢复原来的输出。\n\n"
               L"Local monitoring is ready. You can now select Quorvesti System Audio in your player. Confirm only after "
               L"you can hear the selected speakers. Cancel stops sharing; restore the original output if you changed it.",
               speakers);
    // _snwprintf writes no terminator when the text fills its limit, so the last element is set by
    // hand.
    text[1399] = 0;
    int answer = ui_message_box(share->window, text, L"Quorvesti · 切换播放器输出 / Player output",
                                MB_OKCANCEL | MB_ICONINFORMATION);
    if (!share_window_current(app, share)) return false;
    share->modal_busy = 0;
    // The box may have been open for long, so the status is read afresh; OK counts only if the
    // route still matches.
    RtEngineStatus s, a;
    int sound = 0;
    if (share->session != NULL) rt_session_status(share->session, &s, &a, &sound);
    if (answer == IDOK && share->session != NULL && share_route_matches(share, &s, &a, sound, monitoring(share)))
        return true;
    // Names the session the question was about, so the failure is not reported under a newer id.
    if (share->session != NULL) rt_session_fail(share->session, screen->session_id, RT_REASON_STOPPED_HERE);
    share_enter_restore_mode(share);
    return false;
}

const wchar_t *share_restore_status_text(const ShareWindow *share)
{
    return monitoring(share) ? L"已停止发送，仅本机继续播放。请恢复播放器输出。 / Local playback only"
                             : L"已停止发送。请恢复播放器输出。 / Sharing stopped; restore local output";
}

// Unlike share_stop_media_keep_session, this leaves the audio worker alone. The media thread is
// joined before the frames are cleared, so it cannot add one afterwards.
void share_enter_restore_mode(ShareWindow *share)
{
    if (share->window == NULL) return;
    if (share->session != NULL) rt_session_fail(share->session, share->last_status.session_id, RT_REASON_STOPPED_HERE);
    // sending ends; the worker stays: in bridge mode its local monitoring goes on
    InterlockedExchange(&share->media_stop, 1);
    share_join_media_thread(share);
    share_clear_frames(share);
    // From here share_window_paint draws the restore text in place of a frame;
    // share_confirm_restore takes the mode back.
    share->restore_mode = 1;
    ShowWindow(share->window, SW_SHOWNORMAL);
    ShowWindow(share->view_button, SW_SHOW);
    share_set_text(share->view_button, L"声音设置 / Audio");
    share_set_text(share->stop_button, L"已恢复 / Done");
    share_set_text(share->window, L"Quorvesti · 恢复本机声音 / Restore local sound");
    share_set_text(share->status_label, share_restore_status_text(share));
    InvalidateRect(share->window, NULL, TRUE);
}

void share_paint_restore_text(ShareWindow *share, HDC dc, const RECT *client)
{
    wchar_t speakers[33];
    product_name(&share->restore_selection.speaker, speakers);
    wchar_t text[1600];
    _snwprintf(text, 1599,
               L"共享已经结束，不再向对方发送声音。\n\n请在播放器中恢复原来的声音输出；如果更改过系统默认输出，也请在“声音设置”中恢复。\n"
               L"原扬声器：%ls\n\n确认声音已恢复后，点击“已恢复”。在此之前请保持 Quorvesti 打开。"
               L"若程序已退出，重新打开后会继续提示恢复，但不会自动重新录音。\n\n"
               L"Sharing has ended. Restore the original player/system output, then confirm. Local monitoring ends when "
               L"you confirm or exit Quorvesti.",
               speakers);
    text[1599] = 0;
    // The text starts at 80 pixels, 28 below the button strip, on the black area that
    // share_window_paint has already filled.
    RECT box = {client->left + 24, 52 + 28, client->right - 24, client->bottom};
    HGDIOBJ old = share->app->ui_font != NULL ? SelectObject(dc, share->app->ui_font) : NULL;
    SetTextColor(dc, RGB(255, 255, 255));
    SetBkMode(dc, TRANSPARENT);
    // DT_NOPREFIX shows an ampersand in a device name as it is, not as an underline.
    DrawTextW(dc, text, -1, &box, DT_WORDBREAK | DT_NOPREFIX);
    if (old != NULL) SelectObject(dc, old);
}

static void warn(ShareWindow *share, const wchar_t *text)
{
    ui_message_box(share->window, text, L"Quorvesti", MB_ICONWARNING);
}

void share_confirm_restore(ShareWindow *share)
{
    // State 2 means the recovery record could not be read. The function stops before asking
    // anything, so the record and restore mode both stay.
    if (share->recovery_state == 2) {
        warn(share, L"本机声音恢复记录无法读取，尚未清除。请在声音设置和播放器中恢复实际扬声器后检查恢复记录。\n"
                    L"The recovery record could not be read and has been retained.");
        return;
    }
    AppState *app = share->app;
    share->modal_busy = 1;
    wchar_t speakers[33];
    product_name(&share->restore_selection.speaker, speakers);
    wchar_t text[800];
    _snwprintf(text, 799,
               L"如果更改过播放器或系统输出，请先切回原来的扬声器：\n%ls\n\n已切回，并确认本机能正常播放声音了吗？选择“是”将结束本机监听。\n"
               L"Have you restored the original player/output route and confirmed local sound?",
               speakers);
    text[799] = 0;
    int answer = ui_message_box(share->window, text, L"Quorvesti · 恢复声音", MB_YESNO | MB_ICONQUESTION);
    if (!share_window_current(app, share)) return;
    share->modal_busy = 0;
    if (answer != IDYES) return;
    // The user's yes is not enough: only RESTORE_DONE reaches the cleanup below. Each other
    // outcome warns and returns with restore_mode still set, so the button can be tried again.
    int outcome = recovery_restore_confirmed(app->data_folder, &share->restore_selection, &share->worker);
    switch (outcome) {
    case RESTORE_SPEAKERS_MISSING:
        warn(share, L"原扬声器当前不可用，恢复记录仍保留。请连接原设备后重试。\n"
                    L"The original output is unavailable; the recovery record is retained.");
        return;
    case RESTORE_DEFAULT_IS_BRIDGE:
        warn(share, L"Windows 默认声音输出仍是 Quorvesti System Audio。请在声音设置中切回扬声器后重试。\n"
                    L"Windows still uses the Quorvesti bridge as its default output. Select your speakers in Sounds and "
                    L"Audio Devices and retry.");
        return;
    case RESTORE_DEFAULT_UNKNOWN:
        warn(share, L"无法核实 Windows 默认声音输出。请在声音设置中确认扬声器可用后重试。\n"
                    L"The Windows default output could not be verified. Check your speakers in Sounds and Audio Devices and "
                    L"retry.");
        return;
    case RESTORE_DONE:
        break;
    default:
        diag_log_event(app, "share-recovery-pending", (unsigned long)outcome);
        warn(share, L"恢复记录尚未清除，请退出并重新打开 Quorvesti 后检查。\n"
                    L"Recovery cleanup is still pending; restart Quorvesti to check again.");
        return;
    }
    share->recovery_state = 0;
    share->restore_mode = 0;
    // Now the worker stops as well and the control session is released; the selections are reset
    // after that.
    share_stop_media(share);
    audio_selection_reset(&share->selection);
    audio_selection_reset(&share->restore_selection);
    share_set_text(share->view_button, L"View / 查看");
    share_set_text(share->stop_button, L"Stop / 停止");
    share_set_text(share->window, L"Quorvesti XP · Screen sharing / 屏幕共享");
    // The window is hidden, not destroyed, which is why its captions were put back first.
    ShowWindow(share->window, SW_HIDE);
}
