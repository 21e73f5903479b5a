/*
 * Implements the wave miniport: it takes the port in Init, publishes the filter descriptor and
 * hands out at most one capture and one render stream at a time. The filter structure inside the
 * miniport holds what both streams share, such as the port, the service group, the format limits
 * and the ring, and each stream works on it through a pointer. Init has to succeed before
 * GetDescription or NewStream is of use, since it sets the descriptor and the limits. The port
 * reference is given back by Init's failure path, by drv_wave_miniport_release_port or by the
 * destructor, whichever comes first.
 */
#include "drv_wave.h"
#include "drv_guids.h"
#include "drv_property.h"

void drv_wave_filter_construct(BridgeWaveFilterBase *filter)
{
    // Zeroing covers the embedded ring holder too, so that is initialised only afterwards. The
    // null pointers left here are what the teardown code tests.
    RtlZeroMemory(filter, sizeof(*filter));
    filter->max_dma_buffer_size = DRV_WAVE_DMA_BUFFER_SIZE;
    drv_ring_holder_init(&filter->ring);
}

void drv_wave_filter_destruct(BridgeWaveFilterBase *filter)
{
    // The port may already be gone if drv_wave_miniport_release_port ran, and all three pointers
    // are null after a failed Init.
    if (filter->port) filter->port->Release();
    filter->port = nullptr;
    if (filter->service_group) filter->service_group->Release();
    filter->service_group = nullptr;
    if (filter->adapter) filter->adapter->Release();
    filter->adapter = nullptr;
}

DRV_PAGED_SECTION NTSTATUS drv_new_wave_miniport(PUNKNOWN *out, REFCLSID, PUNKNOWN outer,
                                                 POOL_TYPE pool)
{
    DRV_PAGED_CODE();
    BridgeWaveMiniport *miniport = new (pool, DRV_TAG_OBJECT) BridgeWaveMiniport(outer);
    if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
    *out = static_cast<IMiniportWaveCyclic *>(miniport);
    (*out)->AddRef();
    return STATUS_SUCCESS;
}

DRV_PAGED_SECTION void drv_wave_miniport_release_port(PUNKNOWN miniport)
{
    DRV_PAGED_CODE();
    // The cast retraces the one in drv_new_wave_miniport: the pointer has to be the object's
    // IMiniportWaveCyclic face, because the class has a second base at another address.
    BridgeWaveMiniport *wave =
        static_cast<BridgeWaveMiniport *>(static_cast<IMiniportWaveCyclic *>(miniport));
    if (wave->filter.port) wave->filter.port->Release();
    wave->filter.port = nullptr;
}

BridgeWaveMiniport::BridgeWaveMiniport(PUNKNOWN outer)
    : BridgeUnknownBase(outer), capture_open(0), render_open(0)
{
    drv_wave_filter_construct(&filter);
}

BridgeWaveMiniport::~BridgeWaveMiniport() { drv_wave_filter_destruct(&filter); }

NTSTATUS DRV_CALL BridgeWaveMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (drv_guid_equal(iid, IID_IUnknown) || drv_guid_equal(iid, IID_IMiniport) ||
        drv_guid_equal(iid, IID_IMiniportWaveCyclic))
        return drv_answer_query(object, static_cast<IMiniportWaveCyclic *>(this));
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

DRV_PAGED_SECTION NTSTATUS DRV_CALL BridgeWaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR *description)
{
    DRV_PAGED_CODE();
    *description = const_cast<PPCFILTER_DESCRIPTOR>(filter.descriptor);
    return STATUS_SUCCESS;
}

DRV_PAGED_SECTION NTSTATUS DRV_CALL BridgeWaveMiniport::DataRangeIntersection(
    ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG)
{
    DRV_PAGED_CODE();
    // The port class driver's default intersection does the job against our data ranges.
    return drv_not_implemented();
}

DRV_PAGED_SECTION NTSTATUS DRV_CALL BridgeWaveMiniport::Init(PUNKNOWN adapter, PRESOURCELIST,
                                                             PPORTWAVECYCLIC port)
{
    DRV_PAGED_CODE();
    filter.max_output_streams = 1;
    filter.max_input_streams = 1;
    filter.max_total_streams = 2;
    filter.min_channels = 2;
    filter.max_channels = 2;
    filter.min_bits_per_sample = 16;
    filter.max_bits_per_sample = 16;
    filter.min_sample_rate = 48000;
    filter.max_sample_rate = 48000;

    filter.port = port;
    port->AddRef();
    NTSTATUS status = adapter->QueryInterface(IID_IBridgeAdapterCommon,
                                              reinterpret_cast<PVOID *>(&filter.adapter));
    if (NT_SUCCESS(status)) {
        KeInitializeMutex(&filter.format_mutex, 1);
        status = PcNewServiceGroup(&filter.service_group, nullptr);
    }
    if (NT_SUCCESS(status)) filter.adapter->SetWaveServiceGroup(filter.service_group);
    // The adapter forgets the service group before the group is released, and the port goes last.
    // If only PcNewServiceGroup failed, the group is null and just the adapter and the port are
    // let go. Clearing the pointers keeps the destructor from releasing them a second time.
    if (!NT_SUCCESS(status)) {
        if (filter.adapter) filter.adapter->SetWaveServiceGroup(nullptr);
        if (filter.service_group) filter.service_group->Release();
        filter.service_group = nullptr;
        if (filter.adapter) filter.adapter->Release();
        filter.adapter = nullptr;
        filter.port->Release();
        filter.port = nullptr;
        return status;
    }
    capture_open = 0;
    render_open = 0;
    filter.descriptor = &drv_wave_filter_descriptor;
    return STATUS_SUCCESS;
}

DRV_PAGED_SECTION NTSTATUS DRV_CALL BridgeWaveMiniport::NewStream(
    PMINIPORTWAVECYCLICSTREAM *stream, PUNKNOWN outer, POOL_TYPE, ULONG pin, BOOLEAN capture,
    PKSDATAFORMAT format, PDMACHANNEL *channel, PSERVICEGROUP *group)
{
    DRV_PAGED_CODE();
    // One stream per direction: the flag is set below only after the stream's Init has succeeded,
    // and the stream's destructor clears it.
    if (capture ? capture_open : render_open) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = drv_wave_validate_format(&filter, format);
    if (!NT_SUCCESS(status)) return status;

    // The DMA position is read at DISPATCH_LEVEL: non-paged whatever pool was asked for.
    BridgeWaveStream *created = new (NonPagedPool, DRV_TAG_STREAM) BridgeWaveStream(outer);
    if (!created) return STATUS_INSUFFICIENT_RESOURCES;
    // This temporary reference is dropped at the end. On success the stream and channel references
    // keep the object alive; on failure it is the only one, so the destructor runs and frees
    // whatever Init had allocated.
    created->NonDelegatingAddRef();
    // No reference is taken, so the miniport has to outlive its streams: the stream's destructor
    // writes the open flags through this pointer.
    created->owner_ = this;
    status = created->Init(&filter, pin, capture != 0, format);
    if (NT_SUCCESS(status)) {
        if (capture)
            capture_open = 1;
        else
            render_open = 1;
        *stream = static_cast<IMiniportWaveCyclicStream *>(created);
        (*stream)->AddRef();
        *channel = static_cast<IDmaChannel *>(created);
        (*channel)->AddRef();
        *group = filter.service_group;
        (*group)->AddRef();
    }
    // A stream whose Init failed goes away here.
    created->NonDelegatingRelease();
    return status;
}
