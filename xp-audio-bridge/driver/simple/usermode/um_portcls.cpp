/*
 * Stands in for the port class library with one shared record that the Pc functions fill and the
 * um_portcls functions read back or clear. The Pc calls that do real work first ask take_failure
 * whether a test has planned a failure for them, and change the record only if not. A port from
 * PcNewPort passes Init on to the driver's miniport and keeps it; PcRegisterSubdevice then adds a
 * reference to that port. um_portcls_remove_device undoes this, miniports first. Nothing here
 * takes a lock, so the calls must come from one thread at a time.
 */
#include "um_portcls.h"
#include "../drv_guids.h"

namespace {

// One planned failure. It is used up when it fires; until then skip counts the matching calls that
// may still pass.
struct Failure {
    std::string call;
    std::wstring detail;
    NTSTATUS status;
    int skip;
};

// Raw pointers with mixed ownership: the subdevice ports and power each hold a reference that
// um_portcls_remove_device gives back, while the pointers in connections and power_device are only
// borrowed.
struct PortClass {
    PDRIVER_ADD_DEVICE add_device = nullptr;
    PCPFNSTARTDEVICE start = nullptr;
    ULONG max_objects = 0;
    ULONG extension_size = 0;
    std::vector<UmSubdevice> subdevices;
    std::vector<UmConnection> connections;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    PVOID power_device = nullptr;
    std::vector<Failure> failures;
    long live = 0;
};

// The static is built on first use, so it is ready even for a call made during the construction of
// other globals.
PortClass &pc()
{
    static PortClass state;
    return state;
}

// The oldest matching entry decides alone, even when it only counts down. With two plans for one
// call, skip 1 and then skip 0, the first call passes, the second fails by the first plan and the
// third fails by the second plan. When the result is false, status is left unwritten.
bool take_failure(const char *call, const wchar_t *detail, NTSTATUS *status)
{
    auto &f = pc().failures;
    for (auto it = f.begin(); it != f.end(); ++it) {
        if (it->call == call && (it->detail.empty() || (detail && it->detail == detail))) {
            if (it->skip > 0) {
                --it->skip;
                return false;
            }
            *status = it->status;
            // The erase invalidates the iterator, so the status is copied before it and the loop
            // is left straight after.
            f.erase(it);
            return true;
        }
    }
    return false;
}

// Reference counting for the fake objects. The live count follows construction and destruction,
// not references, so an object leaked by one missing Release shows up as one.
template <class Interface>
class Counted : public Interface {
public:
    Counted() { ++pc().live; }
    virtual ~Counted() { --pc().live; }
    ULONG __stdcall AddRef() override { return (ULONG)InterlockedIncrement(&refs_); }
    ULONG __stdcall Release() override
    {
        LONG left = InterlockedDecrement(&refs_);
        // The destructor is virtual, so this destroys the whole derived object. The return value
        // comes from the local copy because refs_ is gone by then.
        if (left == 0) delete this;
        return (ULONG)left;
    }

protected:
    // Starts at 1 for the creator: PcNewPort and PcNewServiceGroup hand out the pointer without a
    // further AddRef.
    LONG refs_ = 1;
};

// A group that can be created, queried and counted but does no work: members are accepted without
// being stored, and a service request reaches nobody.
class ServiceGroup : public Counted<IServiceGroup> {
public:
    HRESULT __stdcall QueryInterface(REFIID iid, void **object) override
    {
        if (drv_guid_equal(iid, IID_IUnknown) || drv_guid_equal(iid, IID_IServiceSink) ||
            drv_guid_equal(iid, IID_IServiceGroup)) {
            *object = static_cast<IServiceGroup *>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    void __stdcall RequestService() override {}
    NTSTATUS __stdcall AddMember(PSERVICESINK) override { return STATUS_SUCCESS; }
    void __stdcall RemoveMember(PSERVICESINK) override {}
    void __stdcall SupportDelayedService() override {}
    void __stdcall RequestDelayedService(ULONGLONG) override {}
    void __stdcall CancelDelayedService() override {}
};

// The part common to both port types. It owns one reference to the miniport from a successful Init
// until release_children.
template <class PortInterface, class MiniportInterface>
class Port : public Counted<PortInterface>, public UmPort {
public:
    Port(const GUID &port_iid, const GUID &miniport_iid, const wchar_t *kind)
        : port_iid_(port_iid), miniport_iid_(miniport_iid), kind_(kind) {}
    // A virtual call in a destructor stops at this class; that is enough because neither derived
    // port overrides release_children.
    ~Port() override { release_children(); }

    HRESULT __stdcall QueryInterface(REFIID iid, void **object) override
    {
        if (drv_guid_equal(iid, IID_IUnknown) || drv_guid_equal(iid, IID_IPort) ||
            drv_guid_equal(iid, port_iid_)) {
            *object = static_cast<PortInterface *>(this);
            this->AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS __stdcall Init(PDEVICE_OBJECT, PIRP, PUNKNOWN miniport, PUNKNOWN adapter,
                            PRESOURCELIST resources) override
    {
        NTSTATUS status;
        if (take_failure("PortInit", kind_, &status)) return status;
        MiniportInterface *m = nullptr;
        // The reference gained here becomes the port's own. It goes into miniport_ only after the
        // miniport's Init succeeds, and is given back at once if that fails, so miniport_unknown
        // stays null during the miniport's Init.
        status = miniport->QueryInterface(miniport_iid_, reinterpret_cast<void **>(&m));
        if (!NT_SUCCESS(status)) return status;
        status = m->Init(adapter, resources, this);
        if (!NT_SUCCESS(status)) {
            m->Release();
            return status;
        }
        miniport_ = m;
        return STATUS_SUCCESS;
    }
    NTSTATUS __stdcall GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS __stdcall NewRegistryKey(PREGISTRYKEY *, PUNKNOWN, ULONG, ACCESS_MASK, PVOID, ULONG,
                                      PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

    PUNKNOWN miniport_unknown() override { return miniport_; }
    // Can be called again without harm, since the pointer is cleared: after
    // um_portcls_remove_device the destructor finds nothing left to release. Dropping the miniport
    // separately also breaks the cycle that arises if the miniport holds a reference to its port.
    void release_children() override
    {
        if (miniport_) miniport_->Release();
        miniport_ = nullptr;
    }

protected:
    GUID port_iid_;
    GUID miniport_iid_;
    // Not copied; the derived constructors pass string literals, which live as long as the
    // program.
    const wchar_t *kind_;
    MiniportInterface *miniport_ = nullptr;
};

class WavePort : public Port<IPortWaveCyclic, IMiniportWaveCyclic> {
public:
    WavePort() : Port(IID_IPortWaveCyclic, IID_IMiniportWaveCyclic, L"wave") {}
    void __stdcall Notify(PSERVICEGROUP group) override
    {
        ++notifies_;
        last_group_ = group;
    }
    NTSTATUS __stdcall NewMasterDmaChannel(PDMACHANNEL *, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN,
                                           BOOLEAN, DMA_WIDTH, DMA_SPEED) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS __stdcall NewSlaveDmaChannel(PDMACHANNELSLAVE *, PUNKNOWN, PRESOURCELIST, ULONG, ULONG,
                                          BOOLEAN, DMA_SPEED) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    ULONG notify_count() const override { return notifies_; }
    PSERVICEGROUP last_notified_group() const override { return last_group_; }

private:
    ULONG notifies_ = 0;
    // Held without a reference, so it serves for comparison and does not keep the group alive.
    PSERVICEGROUP last_group_ = nullptr;
};

class TopologyPort : public Port<IPortTopology, IMiniportTopology> {
public:
    TopologyPort() : Port(IID_IPortTopology, IID_IMiniportTopology, L"topology") {}
};

// UmPort is not derived from IUnknown, so the pointer has to go through the concrete port class,
// which the port reveals by the interface it answers to. The extra reference is returned at once;
// the result is borrowed and lives only as long as the caller's own reference.
UmPort *as_um_port(PUNKNOWN port)
{
    // Every port this layer hands out is one of the two classes above.
    IPort *p = static_cast<IPort *>(port);
    IPortWaveCyclic *wave = nullptr;
    if (NT_SUCCESS(p->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<void **>(&wave)))) {
        wave->Release();
        return static_cast<WavePort *>(wave);
    }
    IPortTopology *topology = nullptr;
    if (NT_SUCCESS(p->QueryInterface(IID_IPortTopology, reinterpret_cast<void **>(&topology)))) {
        topology->Release();
        return static_cast<TopologyPort *>(topology);
    }
    return nullptr;
}

}  // namespace

// The routine is stored and not called; a test fetches it and plays the part of the system.
extern "C" NTSTATUS DRV_CALL PcInitializeAdapterDriver(PDRIVER_OBJECT, PUNICODE_STRING,
                                                       PDRIVER_ADD_DEVICE add_device)
{
    NTSTATUS status;
    if (take_failure("PcInitializeAdapterDriver", nullptr, &status)) return status;
    pc().add_device = add_device;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS DRV_CALL PcAddAdapterDevice(PDRIVER_OBJECT, PDEVICE_OBJECT,
                                                PCPFNSTARTDEVICE start, ULONG max_objects,
                                                ULONG extension_size)
{
    NTSTATUS status;
    if (take_failure("PcAddAdapterDevice", nullptr, &status)) return status;
    pc().start = start;
    pc().max_objects = max_objects;
    pc().extension_size = extension_size;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS DRV_CALL PcNewPort(PPORT *port, REFCLSID class_id)
{
    NTSTATUS status;
    // Worked out before the failure check so that a plan can pick one port type. An unknown class
    // gets an empty detail, which only plans without a detail match.
    const wchar_t *kind = drv_guid_equal(class_id, CLSID_PortWaveCyclic) ? L"wave"
                          : drv_guid_equal(class_id, CLSID_PortTopology) ? L"topology"
                                                                          : L"";
    if (take_failure("PcNewPort", kind, &status)) return status;
    if (drv_guid_equal(class_id, CLSID_PortWaveCyclic))
        *port = new WavePort();
    else if (drv_guid_equal(class_id, CLSID_PortTopology))
        *port = new TopologyPort();
    else
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS DRV_CALL PcNewMiniport(PMINIPORT *, REFCLSID)
{
    // The driver brings its own miniports; the system's built-in ones are not offered here.
    return STATUS_NOT_IMPLEMENTED;
}

extern "C" NTSTATUS DRV_CALL PcRegisterSubdevice(PDEVICE_OBJECT, PWSTR name, PUNKNOWN unknown)
{
    NTSTATUS status;
    if (take_failure("PcRegisterSubdevice", name, &status)) return status;
    // The record keeps the port alive after the driver releases its own reference;
    // um_portcls_remove_device gives this one back.
    unknown->AddRef();
    pc().subdevices.push_back(UmSubdevice{name, unknown});
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS DRV_CALL PcRegisterPhysicalConnection(PDEVICE_OBJECT, PUNKNOWN from, ULONG from_pin,
                                                          PUNKNOWN to, ULONG to_pin)
{
    NTSTATUS status;
    if (take_failure("PcRegisterPhysicalConnection", nullptr, &status)) return status;
    pc().connections.push_back(UmConnection{from, from_pin, to, to_pin});
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS DRV_CALL PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID device)
{
    NTSTATUS status;
    if (take_failure("PcRegisterAdapterPowerManagement", nullptr, &status)) return status;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    // The new reference is obtained before the old one is released. A failed query therefore
    // leaves the earlier registration in place, and registering the same object twice cannot
    // destroy it in between.
    status = unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<void **>(&power));
    if (!NT_SUCCESS(status)) return status;
    if (pc().power) pc().power->Release();
    pc().power = power;
    pc().power_device = device;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS DRV_CALL PcNewServiceGroup(PSERVICEGROUP *group, PUNKNOWN)
{
    NTSTATUS status;
    if (take_failure("PcNewServiceGroup", nullptr, &status)) return status;
    *group = new ServiceGroup();
    return STATUS_SUCCESS;
}

void um_portcls_reset()
{
    // Must come before the state is replaced, since the assignment would drop the raw pointers
    // without releasing them.
    um_portcls_remove_device();
    long live = pc().live;
    pc() = PortClass();
    // Objects the driver still holds will count down later. With two groups alive, a count reset
    // to 0 would end at -2 once they are released.
    pc().live = live;
}

void um_portcls_fail(const char *call, const wchar_t *detail, NTSTATUS status, int skip)
{
    pc().failures.push_back(Failure{call, detail ? detail : L"", status, skip});
}

PDRIVER_ADD_DEVICE um_portcls_add_device_routine() { return pc().add_device; }
PCPFNSTARTDEVICE um_portcls_start_routine() { return pc().start; }
ULONG um_portcls_max_objects() { return pc().max_objects; }
ULONG um_portcls_extension_size() { return pc().extension_size; }
const std::vector<UmSubdevice> &um_portcls_subdevices() { return pc().subdevices; }
const std::vector<UmConnection> &um_portcls_connections() { return pc().connections; }

// Returns a borrowed pointer without AddRef. Names are not checked for duplicates at registration,
// so the first one registered wins.
PUNKNOWN um_portcls_subdevice(const wchar_t *name)
{
    for (auto &s : pc().subdevices)
        if (s.name == name) return s.port;
    return nullptr;
}

UmPort *um_portcls_port(const wchar_t *name)
{
    PUNKNOWN port = um_portcls_subdevice(name);
    return port ? as_um_port(port) : nullptr;
}

PADAPTERPOWERMANAGEMENT um_portcls_power() { return pc().power; }
PVOID um_portcls_power_device() { return pc().power_device; }

void um_portcls_remove_device()
{
    // Two passes, so that while the miniports are being destroyed the registered ports all still
    // exist. A port that someone else still references survives the second pass, but without its
    // miniport.
    for (auto &s : pc().subdevices) as_um_port(s.port)->release_children();
    for (auto &s : pc().subdevices) s.port->Release();
    pc().subdevices.clear();
    pc().connections.clear();
    if (pc().power) pc().power->Release();
    pc().power = nullptr;
    pc().power_device = nullptr;
}

long um_portcls_live_objects() { return pc().live; }
