// The program as shipped, with the recognition stand-in of the sound tests in place of the driver
// messages and SetupAPI (Wine's SetupDiOpenDeviceInterfaceW is a stub): capture device 0 is the
// audio bridge, playback device 0 the real speakers. Windows' preferred playback device is read
// on every query from the file QV_FAKE_PREFERRED names: "bridge" makes it the bridge, anything
// else (or no file) the speakers. Used by the sharing lab only.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "app/app_main.h"
#include "fake_recognition.h"

static MMRESULT lab_message(int capture, UINT index, UINT message, DWORD_PTR first, DWORD_PTR second)
{
    if (message == 0x2015) {  // DRVM_MAPPER_PREFERRED_GET
        wchar_t path[MAX_PATH];
        DWORD n = GetEnvironmentVariableW(L"QV_FAKE_PREFERRED", path, MAX_PATH);
        char text[16] = {0};
        if (n > 0 && n < MAX_PATH) {
            FILE *f = _wfopen(path, L"rb");
            if (f != NULL) {
                fread(text, 1, sizeof(text) - 1, f);
                fclose(f);
            }
        }
        FakeRecognition::get().preferred = strncmp(text, "bridge", 6) == 0 ? 1 : 0;
    }
    return FakeRecognition::message(capture, index, message, first, second);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR, int show_command)
{
    FakeRecognition::install();
    static const AudioRecognitionOps ops = {lab_message, FakeRecognition::service};
    audio_recognition_set_ops(&ops);
    return app_win_main(instance, previous, GetCommandLineW(), show_command);
}
