// Driver entry and device start: the adapter object, the "Topology" and "Wave" subdevices and
// the two physical connections between them.
#pragma once
#include "drv_portcls.h"

#define DRV_MAX_SUBDEVICES 3
#define DRV_PIN_TOPOLOGY_IN 0
#define DRV_PIN_TOPOLOGY_OUT 5
#define DRV_PIN_WAVE_IN 1
#define DRV_PIN_WAVE_OUT 3
#define DRV_PIN_NOT_CONNECTED 0xFFFFFFFFu

typedef NTSTATUS (*DrvMiniportCreator)(PUNKNOWN *out, REFCLSID class_id, PUNKNOWN outer, POOL_TYPE pool);

extern "C" NTSTATUS DRV_CALL DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
NTSTATUS DRV_CALL drv_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device);
NTSTATUS DRV_CALL drv_start_device(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);
NTSTATUS drv_install_subdevice(PDEVICE_OBJECT device, PIRP irp, PWSTR name, REFGUID port_class,
                               REFGUID miniport_class, DrvMiniportCreator creator,
                               PUNKNOWN adapter, PRESOURCELIST resources, REFGUID port_interface,
                               PUNKNOWN *out_port_interface, PUNKNOWN *out_port_unknown);
