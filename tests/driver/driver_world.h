// A started bridge device in the user-mode kernel and port class of the driver's usermode/
// layer. Every test ends with the device removed, nothing left in pool, no fake port object
// alive and no IRQL or lifetime violation recorded.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_adapter.h"
#include "drv_entry.h"
#include "drv_guids.h"
#include "drv_topology.h"
#include "drv_wave.h"
#include "um_kernel.h"
#include "um_portcls.h"

// Takes the driver through its own entry points to a started device and builds stream formats to
// hand to it. A test calls load_and_start first; the miniport lookups then read the ports which
// that start registered, and give null if there are none. The fake kernel and port class keep
// their state process-wide, so the fixture resets both before a test and checks what is left after
// it. Collected violations become the failure text.
inline std::string violations_text()
{
    std::string all;
    for (size_t i = 0; i < um_violation_count(); ++i) all += std::string(um_violation(i)) + "\n";
    return all;
}

class DriverWorld : public ::testing::Test {
protected:
    DEVICE_OBJECT device{1};
    DEVICE_OBJECT physical_device{2};
    DRIVER_OBJECT driver{3};
    IRP irp{4};

    void SetUp() override
    {
        um_portcls_reset();
        um_kernel_reset();
    }

    void TearDown() override
    {
        // Removal comes before the counts, since what a started device still holds would otherwise
        // be counted as left over.
        um_portcls_remove_device();
        EXPECT_EQ(um_pool_live_count(), 0u) << "pool left allocated";
        EXPECT_EQ(um_portcls_live_objects(), 0) << "port objects left alive";
        EXPECT_EQ(um_violation_count(), 0u) << violations_text();
        um_kernel_reset();
    }

    // Each routine is fetched only after the step before it has succeeded. The first failing
    // status is returned and the later steps do not run.
    NTSTATUS load_and_start()
    {
        UNICODE_STRING path = {0, 0, nullptr};
        NTSTATUS status = DriverEntry(&driver, &path);
        if (!NT_SUCCESS(status)) return status;
        status = um_portcls_add_device_routine()(&driver, &physical_device);
        if (!NT_SUCCESS(status)) return status;
        return um_portcls_start_routine()(&device, &irp, nullptr);
    }

    static std::vector<std::wstring> subdevice_names()
    {
        std::vector<std::wstring> names;
        for (auto &s : um_portcls_subdevices()) names.push_back(s.name);
        return names;
    }

    // The port holds the miniport as a plain IUnknown, so the cast goes first to the interface and
    // from there down to the class.
    BridgeWaveMiniport *wave()
    {
        UmPort *port = um_portcls_port(L"Wave");
        if (!port || !port->miniport_unknown()) return nullptr;
        return static_cast<BridgeWaveMiniport *>(
            static_cast<IMiniportWaveCyclic *>(port->miniport_unknown()));
    }

    BridgeTopologyMiniport *topology()
    {
        UmPort *port = um_portcls_port(L"Topology");
        if (!port || !port->miniport_unknown()) return nullptr;
        return static_cast<BridgeTopologyMiniport *>(
            static_cast<IMiniportTopology *>(port->miniport_unknown()));
    }
};

// A KSDATAFORMAT with its WAVEFORMATEX, built field by field.
struct TestFormat {
    unsigned char bytes[160];

    KSDATAFORMAT *format() { return reinterpret_cast<KSDATAFORMAT *>(bytes); }
    WAVEFORMATEX *wave() { return reinterpret_cast<WAVEFORMATEX *>(bytes + offset); }
    ULONG offset;

    static TestFormat pcm(bool dsound = false)
    {
        TestFormat f;
        memset(f.bytes, 0, sizeof f.bytes);
        // A KSDATAFORMAT takes 64 bytes, and the DirectSound form puts 8 more before the
        // WAVEFORMATEX. With its 18 bytes FormatSize becomes 82 or 90.
        f.offset = dsound ? 72 : 64;
        KSDATAFORMAT *k = f.format();
        k->FormatSize = f.offset + 18;
        k->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        k->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        k->Specifier = dsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        WAVEFORMATEX *w = f.wave();
        w->wFormatTag = WAVE_FORMAT_PCM;
        w->nChannels = 2;
        w->nSamplesPerSec = 48000;
        w->nAvgBytesPerSec = 192000;
        w->nBlockAlign = 4;
        w->wBitsPerSample = 16;
        w->cbSize = 0;
        return f;
    }
};
