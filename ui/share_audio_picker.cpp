// The audio picker: a small modal window in which the user names the sound route of a sharing
// (a loopback input or the audio bridge, and the real speakers) or, as a viewer, the speakers
// alone. Only devices the recognition can name by their interface path are offered; a microphone
// is never used in place of the system sound.
#include "ui/share_window.h"

#include <string.h>

#include <new>
#include <vector>

#include "ui/message_box.h"

// Each run works on one heap-allocated state: audio_picker_run fills its device lists on a worker
// thread, then run_dialog shows the window and pumps messages until done is set. The window
// procedure reaches the same state through GWLP_USERDATA, and audio_picker_commit turns the user's
// choice into result. A row number in the speaker or input box is used directly as an index into
// speakers or inputs, so box and vector must be filled together and in the same order. The
// caller's selection is written only when accepted is set.
struct AudioPickerState {
    HWND source;   // share mode only
    HWND input;    // share mode only
    HWND speaker;
    HWND check;
    HWND hint;
    uint8_t share_mode;
    uint8_t done;
    uint8_t accepted;
    // Holds loopback and bridge inputs together and stays empty in listen mode; inputs is the part
    // of it that fits the chosen source.
    std::vector<DeviceEntry> captures;
    std::vector<DeviceEntry> speakers;
    std::vector<DeviceEntry> inputs;
    AudioSelection result;
};

static const wchar_t k_no_device[] =
    L"没有可确认身份的声音设备。共享系统声音需要声卡回录或已安装的 Quorvesti 音频桥；不会改用麦克风。\n"
    L"No eligible audio device. System sound needs loopback or the separately installed audio bridge.";
static const wchar_t k_incomplete[] =
    L"请选择声音来源、实际扬声器，并确认声音路由。\nSelect the audio devices and confirm the sound route.";

// Needs no lock, because audio_picker_run does nothing but wait while this thread writes to the
// state.
static DWORD WINAPI audio_picker_enumerate_job(LPVOID argument)
{
    AudioPickerState *state = (AudioPickerState *)argument;
    try {
        if (state->share_mode) state->captures = audio_enumerate_devices(1);
        std::vector<DeviceEntry> playback = audio_enumerate_devices(0);
        // Bridge outputs are left out, so the speaker list can only name other playback devices.
        for (const DeviceEntry &e : playback)
            if (!e.bridge) state->speakers.push_back(e);
    } catch (const std::bad_alloc &) {
        // Running out of memory empties both lists rather than offering half of one;
        // audio_picker_run then shows the no-device message.
        state->captures.clear();
        state->speakers.clear();
    }
    return 0;
}

static void add_item(HWND combo, const DeviceEntry &entry)
{
    // The name is copied as a fixed 32 characters and gets its own terminator, so a name that
    // fills the whole field still ends.
    wchar_t name[33];
    memcpy(name, entry.identity.product_name, sizeof(wchar_t) * 32);
    name[32] = 0;
    SendMessageW(combo, CB_ADDSTRING, 0, (LPARAM)name);
}

static void audio_picker_fill_inputs(AudioPickerState *state)
{
    // Row 1 of the source box is the bridge and row 0 the loopback, by the order in which
    // run_dialog adds them.
    bool bridge = SendMessageW(state->source, CB_GETCURSEL, 0, 0) == 1;
    state->inputs.clear();
    SendMessageW(state->input, CB_RESETCONTENT, 0, 0);
    for (const DeviceEntry &e : state->captures) {
        // With captures A (loopback), B (bridge), C (loopback) and source row 0, inputs becomes A,
        // C, so row 1 of the box means C and not B.
        if ((e.bridge != 0) != bridge) continue;
        state->inputs.push_back(e);
        add_item(state->input, e);
    }
    // The tick confirmed the earlier source, and the wording beside it changes below, so the user
    // has to give it again.
    SendMessageW(state->check, BM_SETCHECK, BST_UNCHECKED, 0);
    if (bridge) {
        SetWindowTextW(state->hint,
                       L"现在只选择音频桥和实际扬声器，不要更改播放器输出。对方接受且本机监听就绪后，会提示你切换播放器输出。"
                       L"没有音频桥时，先完成单独的安装设置。");
        SetWindowTextW(state->check, L"允许使用所选音频桥和实际扬声器；暂不切换输出 / Allow these devices; keep current output");
    } else {
        SetWindowTextW(state->hint,
                       L"仅选择已确认能录到播放器声音的声卡回录端口（例如 Stereo Mix），不要选择麦克风。"
                       L"播放器应仍从下方扬声器正常出声；此模式不会重复回放，避免回声。");
        SetWindowTextW(state->check, L"我确认选中的是系统回录，且本机仍可听 / Confirm loopback and audible local playback");
    }
}

// Builds the choice in a local value and stores it only after every check has passed, so a refused
// attempt leaves state->result as it was.
static bool audio_picker_commit(AudioPickerState *state)
{
    LRESULT speaker = SendMessageW(state->speaker, CB_GETCURSEL, 0, 0);
    // CB_GETCURSEL gives -1 when nothing is selected; the sign is tested before the cast, which
    // would turn it into a huge index.
    if (speaker < 0 || (size_t)speaker >= state->speakers.size()) return false;
    if (SendMessageW(state->check, BM_GETCHECK, 0, 0) != BST_CHECKED) return false;
    AudioSelection result;
    audio_selection_reset(&result);
    result.speaker = state->speakers[(size_t)speaker];
    result.valid = 1;
    if (state->share_mode) {
        LRESULT input = SendMessageW(state->input, CB_GETCURSEL, 0, 0);
        if (input < 0 || (size_t)input >= state->inputs.size()) return false;
        result.capture = state->inputs[(size_t)input];
        // Mode 2 is the bridge and 1 the loopback; share_prompt_player_output acts on 2 only. In
        // listen mode the value from audio_selection_reset stays.
        result.mode = SendMessageW(state->source, CB_GETCURSEL, 0, 0) == 1 ? 2 : 1;
    }
    state->result = result;
    return true;
}

static LRESULT CALLBACK audio_picker_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE)
        SetWindowLongPtrW(window, GWLP_USERDATA, (LONG_PTR)((CREATESTRUCTW *)lparam)->lpCreateParams);
    AudioPickerState *state = (AudioPickerState *)GetWindowLongPtrW(window, GWLP_USERDATA);
    // Messages that come before WM_NCCREATE, or after run_dialog has cleared the pointer, get the
    // default handling.
    if (state == NULL) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
    case WM_CLOSE:
        state->done = 1;
        // GetMessageW does not return for a sent message, so a posted WM_NULL wakes the loop to
        // look at done. The window itself is destroyed by run_dialog, not here.
        PostMessageW(window, WM_NULL, 0, 0);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wparam) == 10 && HIWORD(wparam) == CBN_SELCHANGE) {
            audio_picker_fill_inputs(state);
        } else if (LOWORD(wparam) == 2) {
            // Ids 1 and 2 equal IDOK and IDCANCEL, so Enter and Esc, translated by
            // IsDialogMessageW, arrive here like button clicks.
            state->done = 1;
        } else if (LOWORD(wparam) == 1) {
            if (audio_picker_commit(state)) {
                state->done = 1;
                state->accepted = 1;
            } else {
                ui_message_box(window, k_incomplete, L"Quorvesti", MB_ICONINFORMATION);
            }
        }
        // a choice sent from outside the loop's own messages still ends it
        if (state->done) PostMessageW(window, WM_NULL, 0, 0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

static HWND control(HWND parent, HFONT font, const wchar_t *cls, DWORD style, int id, int x, int y, int w, int h,
                    const wchar_t *text)
{
    HWND child = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                                 (HMENU)(INT_PTR)id, GetModuleHandleW(NULL), NULL);
    if (child != NULL && font != NULL) SendMessageW(child, WM_SETFONT, (WPARAM)font, FALSE);
    return child;
}

static bool run_dialog(HWND owner, HFONT font, AudioPickerState *state)
{
    bool share = state->share_mode != 0;
    HINSTANCE instance = GetModuleHandleW(NULL);
    WNDCLASSW wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = audio_picker_wndproc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"QuorvestiXpAudioPicker";
    // On a later run the class is already registered and this call fails; the window is then
    // created from the existing class.
    RegisterClassW(&wc);
    HWND dialog = CreateWindowExW(WS_EX_DLGMODALFRAME, L"QuorvestiXpAudioPicker",
                                  share ? L"共享系统声音 / Share system sound" : L"播放共享声音 / Listen to shared sound",
                                  WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT, 680, share ? 420 : 240, owner,
                                  NULL, instance, state);
    if (dialog == NULL) return false;
    int y0 = share ? 102 : 18;
    if (share) {
        control(dialog, font, L"STATIC", 0, 0, 18, 18, 180, 22, L"声音来源 / Source");
        state->source = control(dialog, font, L"COMBOBOX", CBS_DROPDOWNLIST | WS_TABSTOP, 10, 198, 15, 440, 160, L"");
        SendMessageW(state->source, CB_ADDSTRING, 0, (LPARAM)L"声卡回录 / Hardware loopback");
        SendMessageW(state->source, CB_ADDSTRING, 0, (LPARAM)L"Quorvesti 音频桥 / Audio bridge");
        SendMessageW(state->source, CB_SETCURSEL, 0, 0);
        control(dialog, font, L"STATIC", 0, 0, 18, 60, 180, 22, L"录音端口 / Recording input");
        state->input = control(dialog, font, L"COMBOBOX", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 11, 198, 57, 440,
                               200, L"");
    }
    control(dialog, font, L"STATIC", 0, 0, 18, y0, 180, 22, L"实际扬声器 / Speakers");
    state->speaker = control(dialog, font, L"COMBOBOX", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 12, 198, y0 - 3,
                             440, 200, L"");
    for (const DeviceEntry &e : state->speakers) add_item(state->speaker, e);
    state->hint = control(dialog, font, L"STATIC", 0, 0, 18, y0 + 44, 620, share ? 74 : 28, L"");
    // In share mode y1 is 102 + 44 + 84 = 230 and in listen mode 18 + 44 + 32 = 94, so the rows
    // below close up when the two upper boxes are absent.
    int y1 = y0 + 44 + (share ? 84 : 32);
    state->check = control(dialog, font, L"BUTTON", BS_AUTOCHECKBOX | BS_MULTILINE | WS_TABSTOP, 13, 18, y1, 620, 40,
                           L"我已选择实际扬声器 / These are my speakers");
    control(dialog, font, L"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, 1, 382, y1 + 55, 122, 32, L"继续 / Continue");
    control(dialog, font, L"BUTTON", WS_TABSTOP, 2, 516, y1 + 55, 122, 32, L"取消 / Cancel");
    // CB_SETCURSEL sends no CBN_SELCHANGE, so the first fill has to be called by hand, after the
    // source, input, hint and check controls exist.
    if (share) audio_picker_fill_inputs(state);
    else SetWindowTextW(state->hint, L"仅播放对方的共享声音，不开启本机录音。 / Playback only; no local recording.");

    // Remembers whether the owner was enabled, so that an owner somebody else had disabled stays
    // disabled afterwards.
    bool owner_enabled = owner != NULL && IsWindowEnabled(owner);
    if (owner != NULL) EnableWindow(owner, FALSE);
    ShowWindow(dialog, SW_SHOW);
    bool quit = false;
    WPARAM quit_code = 0;
    MSG msg;
    while (!state->done) {
        BOOL got = GetMessageW(&msg, NULL, 0, 0);
        if (got == 0) {
            // This loop has swallowed WM_QUIT; it is posted again after the cleanup so that the
            // outer loop ends too.
            quit = true;
            quit_code = msg.wParam;
            break;
        }
        if (got == -1) break;
        if (IsDialogMessageW(dialog, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // The owner is enabled before the dialog goes, otherwise Windows would activate some other
    // window.
    if (owner_enabled) EnableWindow(owner, TRUE);
    // Cuts the link to the state, so messages sent during destruction fall through to
    // DefWindowProcW.
    SetWindowLongPtrW(dialog, GWLP_USERDATA, 0);
    DestroyWindow(dialog);
    if (owner != NULL) SetActiveWindow(owner);
    if (quit) PostQuitMessage((int)quit_code);
    return state->accepted != 0;
}

bool audio_picker_run(HWND owner, HFONT font, uint8_t share_mode, AudioSelection *out)
{
    AudioPickerState *state = new (std::nothrow) AudioPickerState();
    if (state == NULL) return false;
    state->share_mode = share_mode ? 1 : 0;
    audio_selection_reset(&state->result);
    HANDLE job = CreateThread(NULL, 0, audio_picker_enumerate_job, state, 0, NULL);
    // If the thread cannot start, the lists stay empty and the user gets the no-device message.
    if (job != NULL) {
        WaitForSingleObject(job, INFINITE);
        CloseHandle(job);
    }
    bool accepted = false;
    // Listening needs a speaker; sharing needs a speaker and at least one capture device.
    if (state->speakers.empty() || (state->share_mode && state->captures.empty())) {
        ui_message_box(owner, k_no_device, L"Quorvesti", MB_ICONINFORMATION);
    } else {
        accepted = run_dialog(owner, font, state);
        if (accepted) *out = state->result;
    }
    delete state;
    return accepted;
}
