/*
 * Brings the driver up in three stages: the load-time entry registers the add-device callback,
 * that callback registers the start callback, and the start callback builds the objects. The
 * adapter is created and initialized first, because both ports receive it. The topology subdevice
 * is then installed before the wave one, each only if the step before succeeded. Their unknowns
 * are held until the connections between them are registered, and all local references are dropped
 * at the end.
 */
#include "drv_entry.h"
#include "drv_adapter.h"
#include "drv_guids.h"
#include "drv_topology.h"
#include "drv_wave.h"

// Only hands drv_add_device to the port class driver; no device is touched at load time.
extern "C" DRV_INIT_SECTION NTSTATUS DRV_CALL DriverEntry(PDRIVER_OBJECT driver,
                                                         PUNICODE_STRING registry_path)
{
    DRV_PAGED_CODE();
    return PcInitializeAdapterDriver(driver, registry_path, drv_add_device);
}

// Nothing is built here. The subdevices are made when drv_start_device is called, and the limit of
// 3 leaves room for the two it registers.
DRV_PAGED_SECTION NTSTATUS DRV_CALL drv_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device)
{
    DRV_PAGED_CODE();
    // No device extension of our own: the port class driver owns the device object.
    return PcAddAdapterDevice(driver, physical_device, drv_start_device, DRV_MAX_SUBDEVICES, 0);
}

// Creates a port and a miniport, binds them with Init and registers the port under the given name.
// Both out pointers are optional; each one filled carries a reference that the caller must
// release.
DRV_PAGED_SECTION NTSTATUS drv_install_subdevice(PDEVICE_OBJECT device, PIRP irp, PWSTR name,
                                                 REFGUID port_class, REFGUID miniport_class,
                                                 DrvMiniportCreator creator, PUNKNOWN adapter,
                                                 PRESOURCELIST resources, REFGUID port_interface,
                                                 PUNKNOWN *out_port_interface,
                                                 PUNKNOWN *out_port_unknown)
{
    DRV_PAGED_CODE();
    PPORT port = nullptr;
    PUNKNOWN miniport = nullptr;
    NTSTATUS status = PcNewPort(&port, port_class);
    if (NT_SUCCESS(status)) {
        // Without a creator the port class driver supplies its own miniport for the class id.
        if (creator)
            status = creator(&miniport, miniport_class, nullptr, NonPagedPool);
        else
            status = PcNewMiniport(reinterpret_cast<PMINIPORT *>(&miniport), miniport_class);
    }
    if (NT_SUCCESS(status)) {
        // Init has to come before registration, because registering opens the subdevice to clients
        // under its name.
        status = port->Init(device, irp, miniport, adapter, resources);
        if (NT_SUCCESS(status)) {
            status = PcRegisterSubdevice(device, name, port);
            // Our wave miniport holds the port: without this the two would keep each other.
            if (!NT_SUCCESS(status) && creator == drv_new_wave_miniport)
                drv_wave_miniport_release_port(miniport);
        }
        miniport->Release();  // the port holds its own reference
    }
    if (NT_SUCCESS(status)) {
        if (out_port_unknown)
            status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID *>(out_port_unknown));
        if (out_port_interface)
            status = port->QueryInterface(port_interface, reinterpret_cast<PVOID *>(out_port_interface));
    }
    // Null if PcNewPort failed. Otherwise this drops the creation reference, and the registration
    // keeps the port alive.
    if (port) port->Release();
    return status;
}

DRV_PAGED_SECTION NTSTATUS DRV_CALL drv_start_device(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST)
{
    DRV_PAGED_CODE();
    PUNKNOWN adapter_unknown = nullptr;
    PBRIDGEADAPTERCOMMON adapter = nullptr;
    PUNKNOWN topology_unknown = nullptr;
    PUNKNOWN wave_unknown = nullptr;

    // Leaves two references to one object, one from creation and one from QueryInterface; both are
    // released at the end.
    NTSTATUS status = drv_new_adapter_common(&adapter_unknown, IID_IBridgeAdapterCommon, nullptr,
                                             NonPagedPool);
    if (NT_SUCCESS(status))
        status = adapter_unknown->QueryInterface(IID_IBridgeAdapterCommon,
                                                 reinterpret_cast<PVOID *>(&adapter));
    if (NT_SUCCESS(status)) status = adapter->Init(device);
    // The port class driver asks this object for IAdapterPowerManagement, which the adapter's
    // NonDelegatingQueryInterface answers.
    if (NT_SUCCESS(status)) status = PcRegisterAdapterPowerManagement(adapter, device);
    // The device has no hardware resources: the ports get no resource list.
    if (NT_SUCCESS(status))
        status = drv_install_subdevice(device, irp, const_cast<PWSTR>(L"Topology"), CLSID_PortTopology,
                                       CLSID_PortTopology, drv_new_topology_miniport, adapter,
                                       nullptr, IID_IPortTopology, nullptr, &topology_unknown);
    // The port's IPortWaveCyclic goes straight into the adapter's slot and is released by the
    // adapter's destructor. The topology call passes null there, as its port interface is not
    // kept.
    if (NT_SUCCESS(status))
        status = drv_install_subdevice(device, irp, const_cast<PWSTR>(L"Wave"), CLSID_PortWaveCyclic,
                                       CLSID_PortWaveCyclic, drv_new_wave_miniport, adapter, nullptr,
                                       IID_IPortWaveCyclic, adapter->WavePortSlot(), &wave_unknown);
    if (topology_unknown && wave_unknown) {
        // Data flows from the first pin to the second: topology pin 5 feeds wave pin 1 for
        // capture, and below wave pin 3 feeds topology pin 0 for playback. Setting a pin to
        // DRV_PIN_NOT_CONNECTED leaves its connection out.
        if (DRV_PIN_TOPOLOGY_OUT != DRV_PIN_NOT_CONNECTED && DRV_PIN_WAVE_IN != DRV_PIN_NOT_CONNECTED)
            status = PcRegisterPhysicalConnection(device, topology_unknown, DRV_PIN_TOPOLOGY_OUT,
                                                  wave_unknown, DRV_PIN_WAVE_IN);
        if (NT_SUCCESS(status) && DRV_PIN_WAVE_OUT != DRV_PIN_NOT_CONNECTED &&
            DRV_PIN_TOPOLOGY_IN != DRV_PIN_NOT_CONNECTED)
            status = PcRegisterPhysicalConnection(device, wave_unknown, DRV_PIN_WAVE_OUT,
                                                  topology_unknown, DRV_PIN_TOPOLOGY_IN);
    }
    // Reached on success and failure alike; the null tests cover the steps that never ran.
    if (adapter) adapter->Release();
    if (adapter_unknown) adapter_unknown->Release();
    if (topology_unknown) topology_unknown->Release();
    if (wave_unknown) wave_unknown->Release();
    return status;
}
