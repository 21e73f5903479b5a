#pragma once
// A stand-in for the driver's interface-path messages, SetupAPI's service lookup and the wave
// mapper's preferred device (Wine's SetupDiOpenDeviceInterfaceW is a stub): one record per
// direction for device index 0, changed by the tests.
#include <string.h>

#include <string>

#include "share/audio_devices.h"

struct FakeDevice {
    std::wstring path;          // reported interface path
    DWORD size_override = 0;    // a path size to report instead of the real one (0: the real one)
    bool unterminated = false;  // the last unit of the path is not zero
    std::wstring service;       // SPDRP_SERVICE; empty: the property cannot be read
    DWORD type = REG_SZ;
};

struct FakeRecognition {
    FakeDevice in, out;
    FakeDevice bridge_out;  // playback index 1: only reached as the preferred device (the list has one)
    DWORD preferred = 0;  // wave mapper's preferred playback device, 0xFFFFFFFF for none
    bool preferred_fails = false;
    std::wstring last_path;  // what the service lookup was asked for

    static FakeRecognition &get()
    {
        static FakeRecognition fake;
        return fake;
    }

    static MMRESULT message(int capture, UINT index, UINT msg, DWORD_PTR first, DWORD_PTR second)
    {
        FakeRecognition &f = get();
        if (msg == 0x2015) {  // DRVM_MAPPER_PREFERRED_GET
            if (f.preferred_fails) return MMSYSERR_NOTSUPPORTED;
            *(DWORD *)first = f.preferred;
            *(DWORD *)second = 0;
            return MMSYSERR_NOERROR;
        }
        if (index > 1 || (index == 1 && capture)) return MMSYSERR_BADDEVICEID;
        const FakeDevice &d = capture ? f.in : index == 1 ? f.bridge_out : f.out;
        DWORD real = (DWORD)(d.path.size() + 1) * 2;
        if (msg == 0x80D) {  // DRV_QUERYDEVICEINTERFACESIZE
            *(DWORD *)first = d.size_override ? d.size_override : real;
            return MMSYSERR_NOERROR;
        }
        if (msg == 0x80C) {  // DRV_QUERYDEVICEINTERFACE
            if ((DWORD)second < real) return MMSYSERR_INVALPARAM;
            memcpy((void *)first, d.path.c_str(), real);
            if (d.unterminated) ((wchar_t *)first)[second / 2 - 1] = L'x';
            return MMSYSERR_NOERROR;
        }
        return MMSYSERR_NOTSUPPORTED;
    }

    static bool service(const wchar_t *path, BYTE *buffer, DWORD capacity, DWORD *type, DWORD *size)
    {
        FakeRecognition &f = get();
        f.last_path = path;
        const FakeDevice *d = f.in.path == path    ? &f.in
                              : f.out.path == path ? &f.out
                              : f.bridge_out.path == path ? &f.bridge_out
                                                          : nullptr;
        if (d == nullptr || d->service.empty()) return false;
        DWORD bytes = (DWORD)(d->service.size() + 1) * 2;
        if (bytes > capacity) return false;
        memcpy(buffer, d->service.c_str(), bytes);
        *type = d->type;
        *size = bytes;
        return true;
    }

    // the bridge records, the speakers play
    void standard()
    {
        in = FakeDevice();
        out = FakeDevice();
        in.path = L"\\\\?\\root#media#0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\qvaudio-capture";
        in.service = L"QuorvestiSystemAudio";
        out.path = L"\\\\?\\pci#ven_8086&dev_2668#3&1&0#{65e8773e-8f56-11d0-a3b9-00a0c9223196}\\wave";
        out.service = L"HdAudio";
        bridge_out = FakeDevice();
        bridge_out.path = L"\\\\?\\root#media#0000#{65e8773e-8f56-11d0-a3b9-00a0c9223196}\\qvaudio-render";
        bridge_out.service = L"QuorvestiSystemAudio";
        preferred = 0;
        preferred_fails = false;
    }

    static void install()
    {
        static const AudioRecognitionOps ops = {message, service};
        get().standard();
        audio_recognition_set_ops(&ops);
    }
};
