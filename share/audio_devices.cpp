// Interface paths and the bridge test, device lists, and Windows' preferred playback device.
#include <string.h>

#include "share/audio_devices.h"

#include <setupapi.h>

#ifndef DRV_QUERYDEVICEINTERFACE
// Turns a wave device index into its interface path and finds out whether the service behind that
// path is the bridge's. bridge_query_device does this with two driver messages and a service
// lookup, both called through g_ops; matching, listing and the preferred-output query build on it.
// A device that fails any step is treated as unknown, not as an ordinary device. g_ops is a plain
// shared pointer, so change it while no other thread is querying.
#define DRV_QUERYDEVICEINTERFACE 0x80C
#define DRV_QUERYDEVICEINTERFACESIZE 0x80D
#endif
#ifndef DRVM_MAPPER_PREFERRED_GET
#define DRVM_MAPPER_PREFERRED_GET 0x2015
#endif

namespace {
// The wave message functions accept a device index, or WAVE_MAPPER, in place of an open handle,
// hence the casts.
MMRESULT system_device_message(int capture, UINT index, UINT message, DWORD_PTR first, DWORD_PTR second)
{
    return capture ? waveInMessage((HWAVEIN)(UINT_PTR)index, message, first, second)
                   : waveOutMessage((HWAVEOUT)(UINT_PTR)index, message, first, second);
}

// Goes from path to interface, from interface to device node, and from node to its service
// property. Type and size are handed back raw for the caller to check.
bool system_interface_service(const wchar_t *path, BYTE *buffer, DWORD capacity, DWORD *type, DWORD *size)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(NULL, NULL);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool ok = false;
    SP_DEVICE_INTERFACE_DATA data;
    memset(&data, 0, sizeof(data));
    data.cbSize = sizeof(data);
    if (SetupDiOpenDeviceInterfaceW(set, path, 0, &data)) {
        DWORD needed = 0;
        // Called without a buffer just to learn the size, so its failure is expected; if no size
        // arrives, needed stays 0 and the range check stops here.
        SetupDiGetDeviceInterfaceDetailW(set, &data, NULL, 0, &needed, NULL);
        if (needed >= 6 && needed <= 16384) {
            BYTE *detail_bytes = (BYTE *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, needed);
            if (detail_bytes != NULL) {
                SP_DEVICE_INTERFACE_DETAIL_DATA_W *detail = (SP_DEVICE_INTERFACE_DETAIL_DATA_W *)detail_bytes;
                // This must be the size of the fixed structure, not of the allocation, or SetupAPI
                // refuses the call.
                detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);  // 6 on 32-bit Windows
                SP_DEVINFO_DATA node;
                memset(&node, 0, sizeof(node));
                node.cbSize = sizeof(node);
                if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, NULL, &node))
                    ok = SetupDiGetDeviceRegistryPropertyW(set, &node, SPDRP_SERVICE, type, buffer, capacity, size) !=
                         FALSE;
                HeapFree(GetProcessHeap(), 0, detail_bytes);
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

const AudioRecognitionOps system_ops = {system_device_message, system_interface_service};
const AudioRecognitionOps *g_ops = &system_ops;
}  // namespace

// The table is kept by pointer, not copied, so it must live as long as it is in use.
void audio_recognition_set_ops(const AudioRecognitionOps *ops)
{
    g_ops = ops ? ops : &system_ops;
}

void audio_selection_reset(AudioSelection *selection)
{
    memset(selection, 0, sizeof(*selection));
}

// Both outputs are cleared first and filled after the last check, so on failure a caller sees an
// empty path and 0.
bool bridge_query_device(uint32_t index, unsigned char capture, wchar_t path[AUDIO_PATH_UNITS],
                         unsigned char *is_bridge)
{
    if (path != NULL) path[0] = 0;
    if (is_bridge != NULL) *is_bridge = 0;
    if (path == NULL || is_bridge == NULL) return false;
    DWORD size = 0;
    if (g_ops->device_message(capture, index, DRV_QUERYDEVICEINTERFACESIZE, (DWORD_PTR)&size, 0) != MMSYSERR_NOERROR)
        return false;
    // Sizes are in bytes: 4 is one character and its zero, 8192 is exactly the 4096 units of the
    // buffer, and an odd size cannot be whole UTF-16 units.
    if (size < 4 || size > 8192 || size % 2 != 0) return false;
    wchar_t units[AUDIO_PATH_UNITS];
    memset(units, 0, sizeof(units));
    if (g_ops->device_message(capture, index, DRV_QUERYDEVICEINTERFACE, (DWORD_PTR)units, size) != MMSYSERR_NOERROR)
        return false;
    DWORD count = size / 2;
    // A size of 10 gives count 5, so units[4] must be the zero.
    if (units[0] == 0 || units[count - 1] != 0) return false;
    BYTE service[512];
    memset(service, 0, sizeof(service));
    DWORD type = 0, service_size = 0;
    if (!g_ops->interface_service(units, service, sizeof(service), &type, &service_size)) return false;
    if (type != REG_SZ || service_size < 4 || service_size > 512 || service_size % 2 != 0) return false;
    const wchar_t *name = (const wchar_t *)service;
    if (name[service_size / 2 - 1] != 0) return false;
    // Units after the terminator are left as the caller had them; compare paths as strings, not as
    // whole arrays.
    memcpy(path, units, count * sizeof(wchar_t));
    *is_bridge = lstrcmpiW(name, QV_BRIDGE_SERVICE) == 0;
    return true;
}

// Asks the driver again, because an index can pass to another device when devices come or go; the
// stored path shows whether it is still the same one.
bool audio_device_matches(const DeviceEntry *entry, unsigned char capture)
{
    if (entry == NULL || entry->path[0] == 0) return false;
    wchar_t path[AUDIO_PATH_UNITS];
    unsigned char bridge = 0;
    if (!bridge_query_device(entry->identity.device_index, capture, path, &bridge)) return false;
    return wcscmp(path, entry->path) == 0 && bridge == entry->bridge;
}

std::vector<DeviceEntry> audio_enumerate_devices(unsigned char capture)
{
    std::vector<DeviceEntry> list;
    uint32_t count = 0;
    if ((capture ? wave_in_count(&count) : wave_out_count(&count)) != WAVE_OK) return list;
    // Devices that fail a query are skipped, so a position in the list may differ from the device
    // index kept in the entry's identity.
    for (uint32_t i = 0; i < count && i < 128; ++i) {
        DeviceEntry entry;
        memset(&entry, 0, sizeof(entry));
        if ((capture ? wave_in_caps(i, &entry.identity, NULL) : wave_out_caps(i, &entry.identity, NULL)) != WAVE_OK)
            continue;
        if (!bridge_query_device(i, capture, entry.path, &entry.bridge)) continue;
        list.push_back(entry);
    }
    return list;
}

int bridge_default_output_state(void)
{
    // The preset value also means "no preferred device", so a driver that writes nothing gives 0
    // as well.
    DWORD device = 0xFFFFFFFF, status = 0;
    if (g_ops->device_message(0, WAVE_MAPPER, DRVM_MAPPER_PREFERRED_GET, (DWORD_PTR)&device, (DWORD_PTR)&status) !=
            MMSYSERR_NOERROR ||
        device == 0xFFFFFFFF)
        return 0;
    wchar_t path[AUDIO_PATH_UNITS];
    unsigned char bridge = 0;
    if (!bridge_query_device(device, 0, path, &bridge)) return 0;
    return bridge ? 1 : 2;
}
