// The topology filter as the port class driver publishes it. All constant data.
#include "drv_topology.h"
#include "drv_guids.h"

// The one format every pin offers: analog audio, with no sample layout to negotiate.
static const KSDATARANGE analog_range = {
    {sizeof(KSDATARANGE), 0, 0, 0, {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
     {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)}, {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};
static PKSDATARANGE const analog_ranges[] = {const_cast<PKSDATARANGE>(&analog_range)};

// Zero instance counts and KSPIN_COMMUNICATION_NONE describe a fixed physical connection that no
// client can open as a stream.
#define DRV_TOPO_PIN(flow, category, name)                                                  \
    {0, 0, 0, nullptr,                                                                      \
     {0, nullptr, 0, nullptr, 1, analog_ranges, flow, KSPIN_COMMUNICATION_NONE, category, name}}

// Order follows the DRV_TOPO_PIN numbers: entry 3 is the microphone, entry 4 the speaker output.
// Flow is seen from the filter, so sources are IN pins.
static const PCPIN_DESCRIPTOR pins[DRV_TOPO_PIN_COUNT] = {
    DRV_TOPO_PIN(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr),
    DRV_TOPO_PIN(KSPIN_DATAFLOW_IN, &KSNODETYPE_SYNTHESIZER, &KSAUDFNAME_MIDI),
    DRV_TOPO_PIN(KSPIN_DATAFLOW_IN, &KSNODETYPE_SYNTHESIZER, &KSAUDFNAME_MIDI),
    DRV_TOPO_PIN(KSPIN_DATAFLOW_IN, &KSNODETYPE_MICROPHONE, nullptr),
    DRV_TOPO_PIN(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, nullptr),
    DRV_TOPO_PIN(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr),
};

// These flags decide which verbs reach a handler and come to the same 0x203 and 0x201 as
// DRV_ACCESS_ALL and DRV_ACCESS_GET_BASIC. Keep both in step, or basic support would advertise
// other verbs than are accepted.
#define DRV_ALL (PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT)
#define DRV_GET_BASIC (PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT)

// Shared by all five volume nodes; the handler tells them apart by the request's node number.
static const PCPROPERTY_ITEM volume_properties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, DRV_ALL, drv_topology_property_handler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, DRV_GET_BASIC, drv_topology_property_handler},
};
static const PCPROPERTY_ITEM mute_properties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, DRV_ALL, drv_topology_property_handler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, DRV_GET_BASIC, drv_topology_property_handler},
};
static const PCPROPERTY_ITEM mux_properties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, DRV_ALL, drv_topology_property_handler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, DRV_GET_BASIC, drv_topology_property_handler},
};
// One property serves three nodes of different value types, so the handler picks the type from the
// node number.
static const PCPROPERTY_ITEM dev_specific_properties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, DRV_ALL, drv_topology_property_handler},
};

// The count comes from sizeof, so the argument has to be a real array and not a pointer. The zeros
// and nulls after it mean no methods and no events.
#define DRV_PROPERTY_TABLE(items) \
    {sizeof(PCPROPERTY_ITEM), sizeof(items) / sizeof(items[0]), items, 0, 0, nullptr, 0, 0, nullptr, 0}

static const PCAUTOMATION_TABLE volume_automation = DRV_PROPERTY_TABLE(volume_properties);
static const PCAUTOMATION_TABLE mute_automation = DRV_PROPERTY_TABLE(mute_properties);
static const PCAUTOMATION_TABLE mux_automation = DRV_PROPERTY_TABLE(mux_properties);
static const PCAUTOMATION_TABLE dev_specific_automation = DRV_PROPERTY_TABLE(dev_specific_properties);

// An entry's position is its node number, used by the connections below and by property requests.
// Inserting a node shifts all later ones, including 9 to 11 in the header. Playback runs from pin
// 0 through nodes 0 and 1 into the sum at 6, then 9, 10, 11 and master volume 7 to pin 4.
// Recording runs from the microphone through 4, or from pin 2 through 5, into the multiplexer at 8
// and on to pin 5.
static const PCNODE_DESCRIPTOR nodes[] = {
    {0, &volume_automation, &KSNODETYPE_VOLUME, &KSAUDFNAME_WAVE_VOLUME},
    {0, &mute_automation, &KSNODETYPE_MUTE, &KSAUDFNAME_WAVE_MUTE},
    {0, &volume_automation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MIDI_VOLUME},
    {0, &mute_automation, &KSNODETYPE_MUTE, &KSAUDFNAME_MIDI_MUTE},
    {0, &volume_automation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MIC_VOLUME},
    {0, &volume_automation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MIDI_VOLUME},
    {0, nullptr, &KSNODETYPE_SUM, nullptr},
    {0, &volume_automation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},
    {0, &mux_automation, &KSNODETYPE_MUX, &KSAUDFNAME_RECORDING_SOURCE},
    {0, &dev_specific_automation, &KSNODETYPE_DEV_SPECIFIC, nullptr},
    {0, &dev_specific_automation, &KSNODETYPE_DEV_SPECIFIC, nullptr},
    {0, &dev_specific_automation, &KSNODETYPE_DEV_SPECIFIC, nullptr},
};

// A node's pin 0 is its output and pin 1 its input; the sum and the multiplexer take 1 and 2.
static const PCCONNECTION_DESCRIPTOR connections[] = {
    {PCFILTER_NODE, DRV_TOPO_PIN_WAVE_OUT_SOURCE, 0, 1},
    {0, 0, 1, 1},
    {1, 0, 6, 1},
    {PCFILTER_NODE, DRV_TOPO_PIN_SYNTH_OUT_SOURCE, 2, 1},
    {2, 0, 3, 1},
    {3, 0, 6, 2},
    {PCFILTER_NODE, DRV_TOPO_PIN_SYNTH_IN_SOURCE, 5, 1},
    {5, 0, 8, 2},
    {PCFILTER_NODE, DRV_TOPO_PIN_MIC_SOURCE, 4, 1},
    {4, 0, 8, 1},
    {6, 0, 9, 1},
    {9, 0, 10, 1},
    {10, 0, 11, 1},
    {11, 0, 7, 1},
    {7, 0, PCFILTER_NODE, DRV_TOPO_PIN_LINE_OUT_DEST},
    {8, 0, PCFILTER_NODE, DRV_TOPO_PIN_WAVE_IN_DEST},
};

// Jack data belongs to the filter as a whole and names its pin in the instance data, so it has a
// handler of its own.
static const PCPROPERTY_ITEM filter_properties[] = {
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, DRV_GET_BASIC, drv_jack_property_handler},
};
static const PCAUTOMATION_TABLE filter_automation = DRV_PROPERTY_TABLE(filter_properties);

// Init hands out this table's address, so everything it points to has static lifetime.
const PCFILTER_DESCRIPTOR drv_topology_filter_descriptor = {
    0, &filter_automation,
    sizeof(PCPIN_DESCRIPTOR), DRV_TOPO_PIN_COUNT, pins,
    sizeof(PCNODE_DESCRIPTOR), sizeof(nodes) / sizeof(nodes[0]), nodes,
    sizeof(connections) / sizeof(connections[0]), connections,
    0, nullptr};

// Clients send these numbers, so a header that defines them differently has to stop the build.
static_assert(KSPROPERTY_AUDIO_VOLUMELEVEL == 4 && KSPROPERTY_AUDIO_MUX_SOURCE == 12 &&
                  KSPROPERTY_AUDIO_MUTE == 13 && KSPROPERTY_AUDIO_DEV_SPECIFIC == 28 &&
                  KSPROPERTY_AUDIO_CPU_RESOURCES == 33,
              "audio property ids");
