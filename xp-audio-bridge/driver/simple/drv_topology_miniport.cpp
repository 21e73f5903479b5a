/*
 * Creates the topology miniport and answers the port driver's calls on it. The factory returns a
 * referenced object, Init then ties it to the adapter and selects the filter descriptor, and
 * GetDescription passes that descriptor on. The adapter reference taken in Init lives until the
 * destructor.
 */
#include "drv_topology.h"
#include "drv_guids.h"
#include "drv_property.h"

DRV_PAGED_SECTION NTSTATUS drv_new_topology_miniport(PUNKNOWN *out, REFCLSID, PUNKNOWN outer,
                                                     POOL_TYPE pool)
{
    DRV_PAGED_CODE();
    BridgeTopologyMiniport *miniport = new (pool, DRV_TAG_OBJECT) BridgeTopologyMiniport(outer);
    // The class's operator new is noexcept, so a failed allocation gives null here and the
    // constructor does not run.
    if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
    *out = static_cast<IMiniportTopology *>(miniport);
    (*out)->AddRef();
    return STATUS_SUCCESS;
}

BridgeTopologyMiniport::~BridgeTopologyMiniport()
{
    // Null if Init never ran or failed.
    if (base.adapter) base.adapter->Release();
    base.adapter = nullptr;
}

NTSTATUS DRV_CALL BridgeTopologyMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (drv_guid_equal(iid, IID_IUnknown) || drv_guid_equal(iid, IID_IMiniport) ||
        drv_guid_equal(iid, IID_IMiniportTopology))
        return drv_answer_query(object, static_cast<IMiniportTopology *>(this));
    *object = nullptr;
    // The result pointer is cleared first, so a caller that ignores the status finds null.
    return STATUS_INVALID_PARAMETER;
}

DRV_PAGED_SECTION NTSTATUS DRV_CALL BridgeTopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR *description)
{
    DRV_PAGED_CODE();
    *description = const_cast<PPCFILTER_DESCRIPTOR>(base.descriptor);
    return STATUS_SUCCESS;
}

DRV_PAGED_SECTION NTSTATUS DRV_CALL BridgeTopologyMiniport::DataRangeIntersection(
    ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG)
{
    DRV_PAGED_CODE();
    // STATUS_NOT_IMPLEMENTED leaves the intersection to the port driver's default handling.
    return drv_not_implemented();
}

DRV_PAGED_SECTION NTSTATUS DRV_CALL BridgeTopologyMiniport::Init(PUNKNOWN adapter, PRESOURCELIST,
                                                                 PPORTTOPOLOGY)
{
    DRV_PAGED_CODE();
    NTSTATUS status = adapter->QueryInterface(IID_IBridgeAdapterCommon,
                                              reinterpret_cast<PVOID *>(&base.adapter));
    if (!NT_SUCCESS(status)) {
        if (base.adapter) base.adapter->Release();
        // Cleared so that the destructor does not release it a second time.
        base.adapter = nullptr;
        return status;
    }
    // Comes before the source is chosen, so the reset cannot undo that choice.
    base.adapter->ResetMixer();
    base.descriptor = &drv_topology_filter_descriptor;
    // After start the recording source reads as the microphone source pin.
    base.adapter->SetMuxSource(DRV_TOPO_PIN_MIC_SOURCE);
    return STATUS_SUCCESS;
}
