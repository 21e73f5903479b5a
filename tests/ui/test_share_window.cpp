// The sharing window's pieces that need no peer: the sharer's target size, and the audio picker
// on real wave devices (ALSA under Wine, see share_picker.sh) with the recognition stand-in, driven
// from a second thread as a user would fill it in.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "tests/share/fake_recognition.h"
#include "ui/message_box.h"
#include "ui/share_window.h"

namespace {

// Checks the sharer's scaling arithmetic directly, then runs the real audio picker window against
// fake device recognition. A picker test fills in a PickerScript, and run() gives it to a second
// thread that works the controls by id while audio_picker_run holds the calling thread. Message
// boxes go through a hook into g_boxes, so a refusal shows up as recorded text. The hook and the
// fake are global, so the fixture puts them in before each test and takes them out after it.
TEST(ShareTarget, TheScreenFitsInto640By360AndIsNeverEnlarged)
{
    struct Case {
        uint32_t w, h, tw, th;
    };
    // The smaller of 640/w and 360/h scales both sides, and fractions are dropped. 1280x1024 is
    // limited by its height, giving 1280 * 360 / 1024 = 450 wide. 1366x768 is limited by its
    // width, and 768 * 640 / 1366 = 359.8 becomes 359. 320x200 already fits and keeps its size.
    const Case cases[] = {
        {1920, 1080, 640, 360}, {800, 600, 480, 360}, {1366, 768, 640, 359}, {320, 200, 320, 200},
        {640, 360, 640, 360},   {1280, 1024, 450, 360}, {3840, 1080, 640, 180},
    };
    for (const Case &c : cases) {
        uint32_t tw = 0, th = 0;
        share_target_size(c.w, c.h, &tw, &th);
        EXPECT_EQ(tw, c.tw) << c.w << "x" << c.h;
        EXPECT_EQ(th, c.th) << c.w << "x" << c.h;
    }
}

std::vector<std::wstring> g_boxes;
// Answers IDOK at once, so no modal box waits for a click that the driving thread would not give.
int record_box(HWND, const wchar_t *text, const wchar_t *, UINT)
{
    g_boxes.push_back(text);
    return IDOK;
}

// What the second thread does with the open picker.
struct PickerScript {
    int source = -1;   // -1: leave
    int input = -1;
    int speaker = -1;
    bool check = false;
    bool then_cancel = false;  // after Continue, Cancel (Continue is expected to be refused)
    // -2 means the driver never wrote the count: CB_GETCOUNT itself gives 0 or more, or -1 on
    // error.
    int input_count = -2;      // what the input box listed after the source was set
    int speaker_count = -2;
};

// Polls up to 300 times, 20 ms apart, so it gives up after about six seconds. A window that exists
// but is not yet shown does not count.
HWND wait_picker()
{
    for (int i = 0; i < 300; ++i) {
        HWND picker = FindWindowW(L"QuorvestiXpAudioPicker", NULL);
        if (picker != NULL && IsWindowVisible(picker)) return picker;
        Sleep(20);
    }
    return NULL;
}

DWORD WINAPI drive_picker(LPVOID argument)
{
    PickerScript *s = (PickerScript *)argument;
    HWND picker = wait_picker();
    if (picker == NULL) return 1;  // the picker never opened: the test fails on its result
    if (s->source >= 0) {
        HWND source = GetDlgItem(picker, 10);
        SendMessageW(source, CB_SETCURSEL, (WPARAM)s->source, 0);
        // CB_SETCURSEL does not notify the parent, so the selection change is sent by hand.
        // SendMessageW returns after the picker has handled it, so the count read next is that of
        // the input list for the new source.
        SendMessageW(picker, WM_COMMAND, MAKEWPARAM(10, CBN_SELCHANGE), (LPARAM)source);
        s->input_count = (int)SendMessageW(GetDlgItem(picker, 11), CB_GETCOUNT, 0, 0);
    }
    if (s->input >= 0) SendMessageW(GetDlgItem(picker, 11), CB_SETCURSEL, (WPARAM)s->input, 0);
    s->speaker_count = (int)SendMessageW(GetDlgItem(picker, 12), CB_GETCOUNT, 0, 0);
    if (s->speaker >= 0) SendMessageW(GetDlgItem(picker, 12), CB_SETCURSEL, (WPARAM)s->speaker, 0);
    // BM_SETCHECK raises no BN_CLICKED, so the tick counts only if the picker looks at the state
    // of the box itself.
    if (s->check) SendMessageW(GetDlgItem(picker, 13), BM_SETCHECK, BST_CHECKED, 0);
    // sent, not posted: the refusal's message box has been recorded when it returns
    SendMessageW(picker, WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), (LPARAM)GetDlgItem(picker, 1));
    // A refused Continue leaves the picker open, and without this Cancel audio_picker_run would
    // not return to run().
    if (s->then_cancel) PostMessageW(picker, WM_COMMAND, MAKEWPARAM(2, BN_CLICKED), (LPARAM)GetDlgItem(picker, 2));
    return 0;
}

class Picker : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeRecognition::install();
        ui_message_box_set_hook(record_box);
        g_boxes.clear();
    }
    void TearDown() override
    {
        ui_message_box_set_hook(nullptr);
        audio_recognition_set_ops(nullptr);
    }
    bool run(uint8_t share_mode, PickerScript *script, AudioSelection *out)
    {
        // The driver has to be started first, because the next call does not come back until the
        // picker is closed.
        HANDLE driver = CreateThread(NULL, 0, drive_picker, script, 0, NULL);
        bool accepted = audio_picker_run(NULL, NULL, share_mode, out);
        // The script lives on the test's stack and the driver writes counts into it, so the thread
        // is waited for before the test reads them. Ten seconds is longer than wait_picker can
        // spend looking.
        WaitForSingleObject(driver, 10000);
        CloseHandle(driver);
        return accepted;
    }
    FakeRecognition &fake = FakeRecognition::get();
    const std::wstring incomplete = L"请选择声音来源、实际扬声器，并确认声音路由。\nSelect the audio devices and confirm the sound route.";
};

TEST_F(Picker, TheBridgeRouteIsPickedWithItsInputAndTheRealSpeakers)
{
    PickerScript script;
    script.source = 1;
    script.input = 0;
    script.speaker = 0;
    script.check = true;
    AudioSelection out;
    audio_selection_reset(&out);
    ASSERT_TRUE(run(1, &script, &out));
    EXPECT_EQ(script.input_count, 1) << "the bridge's recording device";
    EXPECT_EQ(script.speaker_count, 1);
    EXPECT_TRUE(g_boxes.empty());
    EXPECT_EQ(out.mode, 2u);
    EXPECT_EQ(out.valid, 1);
    EXPECT_EQ(out.capture.bridge, 1);
    EXPECT_EQ(std::wstring(out.capture.path), fake.in.path);
    EXPECT_EQ(out.speaker.bridge, 0);
    EXPECT_EQ(std::wstring(out.speaker.path), fake.out.path);
}

TEST_F(Picker, AnIncompleteChoiceKeepsTheDialogOpenAndLeavesTheSelectionAlone)
{
    struct Case {
        const char *name;
        uint8_t share_mode;
        PickerScript script;
    };
    PickerScript loopback_only_bridge;  // only the bridge records: the loopback source lists nothing
    loopback_only_bridge.source = 0;
    loopback_only_bridge.input = 0;
    loopback_only_bridge.speaker = 0;
    loopback_only_bridge.check = true;
    // The bridge source does list an input, so moving this copy and the next to source 1 leaves
    // one thing missing in each: the speaker here, the tick there.
    PickerScript no_speaker = loopback_only_bridge;
    no_speaker.source = 1;
    no_speaker.speaker = -1;
    PickerScript unchecked = loopback_only_bridge;
    unchecked.source = 1;
    unchecked.check = false;
    PickerScript listen_unchecked;
    listen_unchecked.speaker = 0;
    Case cases[] = {
        {"loopback source without a loopback input", 1, loopback_only_bridge},
        {"no speakers chosen", 1, no_speaker},
        {"confirmation not ticked", 1, unchecked},
        {"listen mode, confirmation not ticked", 0, listen_unchecked},
    };
    for (Case &c : cases) {
        g_boxes.clear();
        c.script.then_cancel = true;
        AudioSelection out;
        audio_selection_reset(&out);
        out.mode = 7;  // must stay untouched
        EXPECT_FALSE(run(c.share_mode, &c.script, &out)) << c.name;
        // Exactly one box: the refused Continue shows it and the Cancel that follows adds none.
        ASSERT_EQ(g_boxes.size(), 1u) << c.name;
        EXPECT_EQ(g_boxes[0], incomplete) << c.name;
        EXPECT_EQ(out.mode, 7u) << c.name;
        if (c.share_mode && c.script.source == 0) {
            EXPECT_EQ(c.script.input_count, 0) << c.name;
        }
    }
}

TEST_F(Picker, ListenModeTakesTheSpeakersOnly)
{
    PickerScript script;
    script.speaker = 0;
    script.check = true;
    AudioSelection out;
    audio_selection_reset(&out);
    ASSERT_TRUE(run(0, &script, &out));
    EXPECT_EQ(out.mode, 0u);
    EXPECT_EQ(out.valid, 1);
    EXPECT_EQ(out.capture.path[0], 0);
    EXPECT_EQ(std::wstring(out.speaker.path), fake.out.path);
}

TEST_F(Picker, WithoutRecognisableDevicesThePickerNeverOpens)
{
    const std::wstring none = L"没有可确认身份的声音设备。共享系统声音需要声卡回录或已安装的 Quorvesti 音频桥；不会改用麦克风。\n"
                              L"No eligible audio device. System sound needs loopback or the separately installed audio bridge.";
    struct Case {
        const char *name;
        uint8_t share_mode;
        void (*change)(FakeRecognition &);
    };
    const Case cases[] = {
        {"the only playback device is a bridge", 0, [](FakeRecognition &f) { f.out.service = L"QuorvestiSystemAudio"; }},
        {"no recognisable capture device to share", 1, [](FakeRecognition &f) { f.in.service.clear(); }},
        {"no recognisable speakers to share with", 1, [](FakeRecognition &f) { f.out.path.clear(); }},
    };
    for (const Case &c : cases) {
        // The changes edit the one shared fake, so each case starts again from the standard
        // devices.
        fake.standard();
        c.change(fake);
        g_boxes.clear();
        AudioSelection out;
        audio_selection_reset(&out);
        // Called without a driving thread, since the refusal must come before any window opens. A
        // picker that did open would wait here with nobody to close it.
        EXPECT_FALSE(audio_picker_run(NULL, NULL, c.share_mode, &out)) << c.name;
        ASSERT_EQ(g_boxes.size(), 1u) << c.name;
        EXPECT_EQ(g_boxes[0], none) << c.name;
        EXPECT_EQ(FindWindowW(L"QuorvestiXpAudioPicker", NULL), (HWND)NULL) << c.name;
    }
}

}  // namespace
