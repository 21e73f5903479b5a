// Proofs that an object is the bridge's own before the tool touches it: device nodes, INF
// files, OEM INF names, the installed and the packaged driver file, the kernel service.
#pragma once
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#define SETUP_BRIDGE_HARDWARE_ID L"ROOT\\QUORVESTI_SYSTEM_AUDIO"
#define SETUP_BRIDGE_SERVICE L"QuorvestiSystemAudio"
#define SETUP_BRIDGE_PROVIDER L"Tamberlyn"
#define SETUP_BRIDGE_DESCRIPTION L"Quorvesti System Audio"
#define SETUP_HARDWARE_ID_FIRST_READ 2048u
// A hardware-id list longer than this cannot be read whole, and fails the search closed.
#define SETUP_HARDWARE_ID_MAX_BYTES 65536u
#define SETUP_OEM_NAME_CHARS 64u

extern const GUID setup_media_class_guid;

int setup_find_owned_devices(HDEVINFO list, SP_DEVINFO_DATA *out_node);
bool setup_verify_inf(const wchar_t *path);
bool setup_inf_field_equals(HINF inf, const wchar_t *section, const wchar_t *key, DWORD field,
                            const wchar_t *expected);
bool setup_is_oem_inf_name(const wchar_t *name);
bool setup_verify_oem_inf(const wchar_t *name, wchar_t *out_path);
bool setup_read_device_inf_path(HDEVINFO list, SP_DEVINFO_DATA *node, wchar_t *out_name,
                                DWORD capacity);
CONFIGRET setup_get_devnode_status(DEVINST node, ULONG *status, ULONG *problem);
bool setup_remove_device(HDEVINFO list, SP_DEVINFO_DATA *node, bool *reboot_needed);
DWORD setup_remove_service(const wchar_t *driver_path, bool deletion_allowed);
DWORD setup_verify_driver_file(const wchar_t *installed_path);
DWORD setup_probe_file(const wchar_t *path, bool *exists);
// The packaged qvaudio.sys has the length and SHA-256 this tool was built with.
bool setup_verify_packaged_driver(const wchar_t *path);
// Replaces what follows the last backslash of `path` by `name`; false when it would not fit.
bool setup_replace_file_name(wchar_t *path, const wchar_t *name);
