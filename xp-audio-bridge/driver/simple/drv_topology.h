// The "Topology" subdevice: an ordinary sound card's mixer around the wave filter. The controls
// only store their values in the adapter's mixer state; none touches the sound.
#pragma once
#include "drv_adapter.h"

// Pin numbers are positions in the pins table of the descriptor, and its connections use them too,
// so renumbering means reordering that table.
#define DRV_TOPO_PIN_WAVE_OUT_SOURCE 0
#define DRV_TOPO_PIN_SYNTH_OUT_SOURCE 1
#define DRV_TOPO_PIN_SYNTH_IN_SOURCE 2
#define DRV_TOPO_PIN_MIC_SOURCE 3
#define DRV_TOPO_PIN_LINE_OUT_DEST 4
#define DRV_TOPO_PIN_WAVE_IN_DEST 5
#define DRV_TOPO_PIN_COUNT 6

// These must match the positions of the three device-specific entries in the descriptor's nodes
// table, because requests name a node by its index.
#define DRV_TOPO_NODE_DEV_BOOL 9
#define DRV_TOPO_NODE_DEV_INT 10
#define DRV_TOPO_NODE_DEV_UINT 11

// Both pointers stay null until Init succeeds. The adapter pointer carries a reference, given back
// in the destructor; the descriptor is constant data and is not owned.
struct BridgeTopologyBase {
    PBRIDGEADAPTERCOMMON adapter;
    const PCFILTER_DESCRIPTOR *descriptor;
};

extern const PCFILTER_DESCRIPTOR drv_topology_filter_descriptor;

// Reference counted, and deleted by the release that brings the count to 0. Property handlers are
// free functions that get back to this object from the request's MajorTarget.
class BridgeTopologyMiniport : public IMiniportTopology, public BridgeUnknownBase {
public:
    explicit BridgeTopologyMiniport(PUNKNOWN outer) : BridgeUnknownBase(outer) {}
    ~BridgeTopologyMiniport() override;

    DRV_DELEGATING_UNKNOWN
    NTSTATUS DRV_CALL NonDelegatingQueryInterface(REFIID iid, PVOID *object) override;

    NTSTATUS DRV_CALL GetDescription(PPCFILTER_DESCRIPTOR *description) override;
    NTSTATUS DRV_CALL DataRangeIntersection(ULONG pin, PKSDATARANGE range, PKSDATARANGE matching,
                                            ULONG output_length, PVOID format,
                                            PULONG format_length) override;
    NTSTATUS DRV_CALL Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTTOPOLOGY port) override;

    // Public because the property handler outside the class passes its address on.
    BridgeTopologyBase base = {nullptr, nullptr};
};

NTSTATUS DRV_CALL drv_topology_property_handler(PPCPROPERTY_REQUEST request);
NTSTATUS drv_topology_property_dispatch(BridgeTopologyBase *topology, PPCPROPERTY_REQUEST request);
NTSTATUS drv_topology_volume(BridgeTopologyBase *topology, PPCPROPERTY_REQUEST request);
NTSTATUS drv_volume_basic_support(PPCPROPERTY_REQUEST request);
NTSTATUS drv_topology_mute(BridgeTopologyBase *topology, PPCPROPERTY_REQUEST request);
NTSTATUS drv_topology_mux(BridgeTopologyBase *topology, PPCPROPERTY_REQUEST request);
NTSTATUS drv_topology_cpu_resources(PPCPROPERTY_REQUEST request);
NTSTATUS drv_topology_dev_specific(BridgeTopologyBase *topology, PPCPROPERTY_REQUEST request);
NTSTATUS DRV_CALL drv_jack_property_handler(PPCPROPERTY_REQUEST request);
NTSTATUS drv_jack_description(PPCPROPERTY_REQUEST request);

// On success the caller owns one reference in out; on failure out is left untouched.
NTSTATUS drv_new_topology_miniport(PUNKNOWN *out, REFCLSID class_id, PUNKNOWN outer, POOL_TYPE pool);
