// The audio port class driver as this driver sees it: descriptors, property requests, the
// port, miniport, stream, DMA-channel, service-group and power interfaces, and the Pc* calls.
// Written for this driver; the layouts are those portcls.sys uses on Windows XP (x86), and
// the static_asserts at the end hold both builds to them.
#pragma once
#include <stddef.h>
#include "drv_os.h"

// On x86 the called function removes the arguments and `this` is passed on the stack. A method or
// callback declared without it would disagree with portcls.sys about the stack.
#define DRV_CALL __stdcall

#if !defined(QV_DRV_USER_MODE)
// These take slots 0 to 2 of every interface below. There is no virtual destructor, because it
// would add slots and shift all later ones.
struct IUnknown {
    virtual NTSTATUS DRV_CALL QueryInterface(REFIID iid, PVOID *object) = 0;
    virtual ULONG DRV_CALL AddRef() = 0;
    virtual ULONG DRV_CALL Release() = 0;
};
#endif
typedef IUnknown *PUNKNOWN;

struct IResourceList;  // never looked into: the device has no hardware resources
typedef IResourceList *PRESOURCELIST;
// Opaque: only pointers to it pass through NewRegistryKey.
struct IRegistryKey;
typedef IRegistryKey *PREGISTRYKEY;

// Descriptors and property requests.
struct PCPROPERTY_REQUEST;
typedef PCPROPERTY_REQUEST *PPCPROPERTY_REQUEST;
// Receives the whole request, so one handler can serve get, set and basic support by looking at
// Verb.
typedef NTSTATUS(DRV_CALL *PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST request);

// The same bits as the KS request types, so an item's Flags and a request's Verb can be compared
// directly.
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
// In a connection this stands for the filter itself, and the pin number beside it then means a
// filter pin instead of a node pin.
#define PCFILTER_NODE KSFILTER_NODE

// One property: Set and Id select it, Flags lists the verbs it accepts. Set is a pointer, so the
// GUID must live as long as the table.
struct PCPROPERTY_ITEM {
    const GUID *Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
};

struct PCMETHOD_ITEM {
    const GUID *Set;
    ULONG Id;
    ULONG Flags;
    // Untyped, yet still one pointer wide, which keeps the item at 16 bytes.
    void *Handler;
};

struct PCEVENT_ITEM {
    const GUID *Set;
    ULONG Id;
    ULONG Flags;
    void *Handler;
};

// The arrays are walked by the item sizes given here, so each size must be that of the element
// type: with 16, the second property is read 16 bytes after the first.
struct PCAUTOMATION_TABLE {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM *Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM *Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM *Events;
    ULONG Reserved;
};

#if defined(QV_DRV_USER_MODE)
// Kernel-only part of ks.h, for the user-mode build.
struct KSPIN_DESCRIPTOR {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE *Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM *Mediums;
    ULONG DataRangesCount;
    // An array of pointers, not of structures, because ranges differ in length: a plain
    // KSDATARANGE takes 64 bytes, an audio one 88.
    const PKSDATARANGE *DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID *Category;
    const GUID *Name;
    // The ten fields before it take 40 bytes; these 8 complete the 48 asserted below.
    LONGLONG Reserved;
};
#endif

// Three counts and a pointer fill 16 bytes, so the embedded descriptor starts at offset 16 and the
// whole is 64 bytes.
struct PCPIN_DESCRIPTOR {
    // Limits open instances of the pin over the whole device, while the next two fields apply to a
    // single filter instance.
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE *AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
};

struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE *AutomationTable;
    const GUID *Type;
    const GUID *Name;
};

// Runs in the direction of the data. For example {PCFILTER_NODE, 0, 0, 1} leads from filter pin 0
// into pin 1 of node 0. Node numbers index the filter's Nodes array.
struct PCCONNECTION_DESCRIPTOR {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};

// Pins and nodes come with an element size as well as a count; connections and categories have a
// count alone, so their element layout is fixed.
struct PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE *AutomationTable;
    // The distance from one pin to the next, 64 bytes for a plain PCPIN_DESCRIPTOR.
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR *Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR *Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR *Connections;
    ULONG CategoryCount;
    const GUID *Categories;
};
typedef PCFILTER_DESCRIPTOR *PPCFILTER_DESCRIPTOR;

struct PCPROPERTY_REQUEST {
    // The miniport the request is for; MinorTarget is the stream when a pin instance is addressed.
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM *PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    // Size of the Value buffer on entry; the handler stores the number of bytes it returned or
    // needs.
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

// Interfaces. Slot order is the binary contract with portcls.sys.
struct IServiceSink : IUnknown {
    virtual void DRV_CALL RequestService() = 0;
};
typedef IServiceSink *PSERVICESINK;

// A group is a sink itself: a RequestService call on it reaches the members added with AddMember.
struct IServiceGroup : IServiceSink {
    virtual NTSTATUS DRV_CALL AddMember(PSERVICESINK sink) = 0;
    virtual void DRV_CALL RemoveMember(PSERVICESINK sink) = 0;
    virtual void DRV_CALL SupportDelayedService() = 0;
    virtual void DRV_CALL RequestDelayedService(ULONGLONG delay) = 0;
    virtual void DRV_CALL CancelDelayedService() = 0;
};
typedef IServiceGroup *PSERVICEGROUP;

// Portcls is built with Microsoft's compiler, whose methods return a structure through a
// hidden pointer passed after `this`; GCC would return PHYSICAL_ADDRESS in EDX:EAX. The slot
// is declared with that pointer spelled out, so both sides agree on the stack.
struct IDmaChannel : IUnknown {
    virtual NTSTATUS DRV_CALL AllocateBuffer(ULONG size, PPHYSICAL_ADDRESS constraint) = 0;
    virtual void DRV_CALL FreeBuffer() = 0;
    virtual ULONG DRV_CALL TransferCount() = 0;
    virtual ULONG DRV_CALL MaximumBufferSize() = 0;
    // The memory obtained by AllocateBuffer, whereas BufferSize is the part in use, as set by
    // SetBufferSize.
    virtual ULONG DRV_CALL AllocatedBufferSize() = 0;
    virtual ULONG DRV_CALL BufferSize() = 0;
    virtual void DRV_CALL SetBufferSize(ULONG size) = 0;
    virtual PVOID DRV_CALL SystemAddress() = 0;
    // An implementation must fill *result and also return that same pointer, as a caller built
    // with Microsoft's compiler expects.
    virtual PPHYSICAL_ADDRESS DRV_CALL PhysicalAddress(PPHYSICAL_ADDRESS result) = 0;
    virtual PADAPTER_OBJECT DRV_CALL GetAdapterObject() = 0;
    // The destination comes first in both copies; here it lies in the DMA buffer, in CopyFrom the
    // source does.
    virtual void DRV_CALL CopyTo(PVOID destination, PVOID source, ULONG count) = 0;
    virtual void DRV_CALL CopyFrom(PVOID destination, PVOID source, ULONG count) = 0;
};
typedef IDmaChannel *PDMACHANNEL;
struct IDmaChannelSlave;
typedef IDmaChannelSlave *PDMACHANNELSLAVE;

// Init is slot 3 and NewRegistryKey slot 5, so a derived port's own methods begin at slot 6.
struct IPort : IUnknown {
    // The miniport arrives as a plain unknown, and the port asks it for the miniport interface it
    // needs.
    virtual NTSTATUS DRV_CALL Init(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN miniport,
                                   PUNKNOWN adapter, PRESOURCELIST resources) = 0;
    virtual NTSTATUS DRV_CALL GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length,
                                                PVOID buffer, PULONG result_length) = 0;
    virtual NTSTATUS DRV_CALL NewRegistryKey(PREGISTRYKEY *key, PUNKNOWN outer, ULONG type,
                                             ACCESS_MASK access, PVOID attributes, ULONG options,
                                             PULONG disposition) = 0;
};
typedef IPort *PPORT;

struct IPortWaveCyclic : IPort {
    virtual void DRV_CALL Notify(PSERVICEGROUP group) = 0;
    virtual NTSTATUS DRV_CALL NewMasterDmaChannel(PDMACHANNEL *channel, PUNKNOWN outer,
                                                  PRESOURCELIST resources, ULONG maximum_length,
                                                  BOOLEAN dma32, BOOLEAN dma64, DMA_WIDTH width,
                                                  DMA_SPEED speed) = 0;
    virtual NTSTATUS DRV_CALL NewSlaveDmaChannel(PDMACHANNELSLAVE *channel, PUNKNOWN outer,
                                                 PRESOURCELIST resources, ULONG index,
                                                 ULONG maximum_length, BOOLEAN demand_mode,
                                                 DMA_SPEED speed) = 0;
};
typedef IPortWaveCyclic *PPORTWAVECYCLIC;

// Adds no slots; the separate type lets the topology miniport's Init name the port it takes.
struct IPortTopology : IPort {};
typedef IPortTopology *PPORTTOPOLOGY;

struct IMiniport : IUnknown {
    // Hands out a pointer to the descriptor, so the tables behind it must outlive the call.
    virtual NTSTATUS DRV_CALL GetDescription(PPCFILTER_DESCRIPTOR *description) = 0;
    // An output_length of 0 asks just for the needed size, returned through format_length.
    virtual NTSTATUS DRV_CALL DataRangeIntersection(ULONG pin, PKSDATARANGE range,
                                                    PKSDATARANGE matching, ULONG output_length,
                                                    PVOID format, PULONG format_length) = 0;
};
typedef IMiniport *PMINIPORT;

struct IMiniportWaveCyclicStream : IUnknown {
    virtual NTSTATUS DRV_CALL SetFormat(PKSDATAFORMAT format) = 0;
    // Takes milliseconds and returns the interval in effect; framing_size receives the matching
    // bytes. With 4-byte frames at 48000 Hz, 10 ms gives 4 * 48000 * 10 / 1000 = 1920.
    virtual ULONG DRV_CALL SetNotificationFreq(ULONG interval, PULONG framing_size) = 0;
    virtual NTSTATUS DRV_CALL SetState(KSSTATE state) = 0;
    virtual NTSTATUS DRV_CALL GetPosition(PULONG position) = 0;
    // Converts in place from bytes to 100 ns units: 192000 bytes of 4-byte frames at 48000 Hz
    // become 10000000, one second.
    virtual NTSTATUS DRV_CALL NormalizePhysicalPosition(PLONGLONG position) = 0;
    // The fill depends on the format: 8-bit PCM is silent at 0x80, 16-bit PCM at 0.
    virtual void DRV_CALL Silence(PVOID buffer, ULONG count) = 0;
};
typedef IMiniportWaveCyclicStream *PMINIPORTWAVECYCLICSTREAM;

struct IMiniportWaveCyclic : IMiniport {
    // Slot 5, after the two methods of IMiniport; NewStream follows in slot 6.
    virtual NTSTATUS DRV_CALL Init(PUNKNOWN adapter, PRESOURCELIST resources,
                                   PPORTWAVECYCLIC port) = 0;
    // Gives back three objects at once: the stream, its DMA channel and the service group that
    // signals its notifications.
    virtual NTSTATUS DRV_CALL NewStream(PMINIPORTWAVECYCLICSTREAM *stream, PUNKNOWN outer,
                                        POOL_TYPE pool, ULONG pin, BOOLEAN capture,
                                        PKSDATAFORMAT format, PDMACHANNEL *channel,
                                        PSERVICEGROUP *group) = 0;
};
typedef IMiniportWaveCyclic *PMINIPORTWAVECYCLIC;

struct IMiniportTopology : IMiniport {
    // Shares slot 5 with the wave miniport's Init but takes another port type, so the two
    // interfaces are not interchangeable.
    virtual NTSTATUS DRV_CALL Init(PUNKNOWN adapter, PRESOURCELIST resources,
                                   PPORTTOPOLOGY port) = 0;
};
typedef IMiniportTopology *PMINIPORTTOPOLOGY;

// The state is passed by value, which works across compilers because POWER_STATE fills one 4-byte
// stack slot.
struct IAdapterPowerManagement : IUnknown {
    virtual void DRV_CALL PowerChangeState(POWER_STATE state) = 0;
    virtual NTSTATUS DRV_CALL QueryPowerChangeState(POWER_STATE state) = 0;
    virtual NTSTATUS DRV_CALL QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) = 0;
};
typedef IAdapterPowerManagement *PADAPTERPOWERMANAGEMENT;

// Exports of portcls.sys.
typedef NTSTATUS(DRV_CALL *PCPFNSTARTDEVICE)(PDEVICE_OBJECT device, PIRP irp,
                                             PRESOURCELIST resources);

#if defined(QV_DRV_USER_MODE)
#define DRV_PORTCLS_API extern "C"
#else
// Calls go through the import table that the loader fills from portcls.sys.
#define DRV_PORTCLS_API extern "C" __declspec(dllimport)
#endif

DRV_PORTCLS_API NTSTATUS DRV_CALL PcInitializeAdapterDriver(PDRIVER_OBJECT driver,
                                                            PUNICODE_STRING registry_path,
                                                            PDRIVER_ADD_DEVICE add_device);
// max_objects limits how many subdevices can be registered later, so it must cover every
// PcRegisterSubdevice call.
DRV_PORTCLS_API NTSTATUS DRV_CALL PcAddAdapterDevice(PDRIVER_OBJECT driver,
                                                     PDEVICE_OBJECT physical_device,
                                                     PCPFNSTARTDEVICE start_device,
                                                     ULONG max_objects, ULONG extension_size);
DRV_PORTCLS_API NTSTATUS DRV_CALL PcNewPort(PPORT *port, REFCLSID class_id);
DRV_PORTCLS_API NTSTATUS DRV_CALL PcNewMiniport(PMINIPORT *miniport, REFCLSID class_id);
DRV_PORTCLS_API NTSTATUS DRV_CALL PcRegisterSubdevice(PDEVICE_OBJECT device, PWSTR name,
                                                      PUNKNOWN unknown);
// Pin numbers are filter pins, and data runs from the first filter to the second.
DRV_PORTCLS_API NTSTATUS DRV_CALL PcRegisterPhysicalConnection(PDEVICE_OBJECT device,
                                                               PUNKNOWN from, ULONG from_pin,
                                                               PUNKNOWN to, ULONG to_pin);
DRV_PORTCLS_API NTSTATUS DRV_CALL PcRegisterAdapterPowerManagement(PUNKNOWN unknown,
                                                                   PVOID device);
DRV_PORTCLS_API NTSTATUS DRV_CALL PcNewServiceGroup(PSERVICEGROUP *group, PUNKNOWN outer);

// Layouts portcls.sys reads from us.
static_assert(sizeof(PCPROPERTY_ITEM) == 16, "PCPROPERTY_ITEM");
// Ten fields of 4 bytes. Pointers of 8 bytes would break this sum, so a 64-bit build stops here.
static_assert(sizeof(PCAUTOMATION_TABLE) == 40, "PCAUTOMATION_TABLE");
static_assert(sizeof(KSPIN_DESCRIPTOR) == 48, "KSPIN_DESCRIPTOR");
static_assert(sizeof(PCPIN_DESCRIPTOR) == 64, "PCPIN_DESCRIPTOR");
static_assert(offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 16, "PCPIN_DESCRIPTOR");
static_assert(sizeof(PCNODE_DESCRIPTOR) == 16, "PCNODE_DESCRIPTOR");
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16, "PCCONNECTION_DESCRIPTOR");
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 48, "PCFILTER_DESCRIPTOR");
static_assert(sizeof(PCPROPERTY_REQUEST) == 40, "PCPROPERTY_REQUEST");
static_assert(offsetof(PCPROPERTY_REQUEST, ValueSize) == 28, "PCPROPERTY_REQUEST");
static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT");
// The 64-byte header and five 4-byte limits make 84, rounded up to 88 by 8-byte alignment.
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO");
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX");
// 64 + 18 with no padding: the wave format directly follows the header.
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 82, "KSDATAFORMAT_WAVEFORMATEX");
// Two 4-byte fields stand between the 64-byte header and the wave format, 8 bytes later than in
// KSDATAFORMAT_WAVEFORMATEX.
static_assert(offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx) == 72, "KSDATAFORMAT_DSOUND");
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40, "KSPROPERTY_DESCRIPTION");
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16, "KSPROPERTY_MEMBERSHEADER");
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16, "KSPROPERTY_STEPPING_LONG");
static_assert(sizeof(KSPROPERTY_BOUNDS_LONG) == 8, "KSPROPERTY_BOUNDS_LONG");
// Four GUIDs of 16 bytes and two 4-byte version numbers.
static_assert(sizeof(KSCOMPONENTID) == 72, "KSCOMPONENTID");
static_assert(sizeof(KSMULTIPLE_ITEM) == 8, "KSMULTIPLE_ITEM");
static_assert(sizeof(KSJACK_DESCRIPTION) == 28, "KSJACK_DESCRIPTION");
static_assert(sizeof(PHYSICAL_ADDRESS) == 8, "PHYSICAL_ADDRESS");
static_assert(sizeof(POWER_STATE) == 4, "POWER_STATE");
