#pragma once
// Recognising wave devices, the audio bridge's two among them: the device interface path the
// wave driver reports, and the service of the device node SetupAPI opens for that path. The
// driver and SetupAPI calls go through one table, so tests can stand in for them (Wine's
// SetupDiOpenDeviceInterfaceW is a stub).
#include <windows.h>
#include <mmsystem.h>

#include <vector>

#include "share/wave_layer.h"

#define AUDIO_PATH_UNITS 4096  // 4,095 and the zero

struct DeviceEntry {
    AudioDeviceIdentity identity;
    wchar_t path[AUDIO_PATH_UNITS];
    unsigned char bridge;
};

struct AudioSelection {
    uint32_t mode;  // 0 listen, 1 hardware loopback, 2 bridge
    DeviceEntry capture;
    DeviceEntry speaker;
    unsigned char valid;
};

void audio_selection_reset(AudioSelection *selection);

struct AudioRecognitionOps {
    // waveInMessage (capture 1) or waveOutMessage on a device index (or WAVE_MAPPER)
    MMRESULT (*device_message)(int capture, UINT index, UINT message, DWORD_PTR first, DWORD_PTR second);
    // opens the interface's device node and reads its SPDRP_SERVICE property raw into the buffer;
    // false when the node or the property cannot be had
    bool (*interface_service)(const wchar_t *path, BYTE *buffer, DWORD capacity, DWORD *type, DWORD *size);
};
// Null puts the system's calls back.
void audio_recognition_set_ops(const AudioRecognitionOps *ops);

#define QV_BRIDGE_SERVICE L"QuorvestiSystemAudio"

bool bridge_query_device(uint32_t index, unsigned char capture, wchar_t path[AUDIO_PATH_UNITS],
                         unsigned char *is_bridge);
bool audio_device_matches(const DeviceEntry *entry, unsigned char capture);
std::vector<DeviceEntry> audio_enumerate_devices(unsigned char capture);
// 0 undetermined, 1 Windows' preferred playback device is the bridge, 2 another device.
int bridge_default_output_state(void);
