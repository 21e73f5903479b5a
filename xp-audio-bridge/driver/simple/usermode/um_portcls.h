// A recording port class driver in user mode: it keeps what the driver registers, creates
// WaveCyclic and Topology ports and service groups that hold and call the miniports as the
// real ports do, and lets a test fail any of its calls.
#pragma once
#include "../drv_portcls.h"

#include <string>
#include <vector>

struct UmSubdevice {
    std::wstring name;
    PUNKNOWN port;
};

struct UmConnection {
    PUNKNOWN from;
    ULONG from_pin;
    PUNKNOWN to;
    ULONG to_pin;
};

// The fake ports implement this beside their port interface.
class UmPort {
public:
    virtual ~UmPort() {}
    virtual PUNKNOWN miniport_unknown() = 0;  // null once the children are released
    virtual void release_children() = 0;
    virtual ULONG notify_count() const { return 0; }
    virtual PSERVICEGROUP last_notified_group() const { return nullptr; }
};

void um_portcls_reset();
// Makes the next call of `call` ("PcNewPort", "PcRegisterSubdevice", "PcNewServiceGroup",
// "PcRegisterPhysicalConnection", "PcRegisterAdapterPowerManagement", "PortInit", ...) whose
// detail (the subdevice name, or "wave"/"topology" for ports) matches return `status`, after
// `skip` matching calls have gone through. Null detail: any.
void um_portcls_fail(const char *call, const wchar_t *detail, NTSTATUS status, int skip = 0);

PDRIVER_ADD_DEVICE um_portcls_add_device_routine();
PCPFNSTARTDEVICE um_portcls_start_routine();
ULONG um_portcls_max_objects();
ULONG um_portcls_extension_size();

const std::vector<UmSubdevice> &um_portcls_subdevices();
const std::vector<UmConnection> &um_portcls_connections();
PUNKNOWN um_portcls_subdevice(const wchar_t *name);
UmPort *um_portcls_port(const wchar_t *name);
PADAPTERPOWERMANAGEMENT um_portcls_power();
PVOID um_portcls_power_device();
// Stop and removal: each port lets go of its miniport, then the ports and the power
// registration are released.
void um_portcls_remove_device();
// Fake ports and service groups still alive.
long um_portcls_live_objects();
