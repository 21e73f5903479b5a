// Property requests as the port class driver makes them: through the automation tables of the
// filter descriptors, to the handlers they name.
#include "driver_world.h"
#include "drv_property.h"

namespace {

// Sends property requests to the topology and wave filters and checks the status, the returned
// size and the data. The path starts at a filter descriptor: find_item picks an entry by set and
// id, and send wraps it in a request and calls its handler, with small helpers supplying the
// target and instance data for nodes, jacks and the wave filter. The fixture starts a device for
// each of its tests, so changed node values last within one test only. The final two tests need no
// device and look at the size helper and the static descriptors.
const ULONG GET = KSPROPERTY_TYPE_GET, SET = KSPROPERTY_TYPE_SET, BASIC = KSPROPERTY_TYPE_BASICSUPPORT;

// The size is the request's ValueSize after the handler has run: the bytes written, or the bytes
// needed when the caller only asked for the size.
struct Reply {
    NTSTATUS status;
    ULONG value_size;
};

// Set and id must both match, as the same id can occur in several sets. A missing table or entry
// gives null, which send turns into a test failure before anything is called.
const PCPROPERTY_ITEM *find_item(const PCAUTOMATION_TABLE *table, const GUID &set, ULONG id)
{
    if (!table) return nullptr;
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM &item = table->Properties[i];
        if (drv_guid_equal(*item.Set, set) && item.Id == id) return &item;
    }
    return nullptr;
}

class PropertyWorld : public DriverWorld {
protected:
    void SetUp() override
    {
        DriverWorld::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no request is sent to a
        // device that did not start.
        ASSERT_EQ(load_and_start(), STATUS_SUCCESS);
    }

    // Plays the part of the port class for one request. Verbs may be combined, and then the item
    // has to offer all of them. The handler changes ValueSize in the request itself, so the size
    // is read back from there after the call.
    Reply send(PUNKNOWN target, const PCPROPERTY_ITEM *item, ULONG node, ULONG verb, void *value,
               ULONG value_size, void *instance = nullptr, ULONG instance_size = 0)
    {
        EXPECT_NE(item, nullptr) << "no such property item in the descriptor";
        if (!item) return {STATUS_UNSUCCESSFUL, 0};
        EXPECT_TRUE((item->Flags & verb) == verb) << "the item does not offer that verb";
        PCPROPERTY_REQUEST request = {target, nullptr, node, item, verb, instance_size, instance,
                                      value_size, value, &irp};
        NTSTATUS status = item->Handler(&request);
        return {status, request.ValueSize};
    }

    // A node property of the topology filter.
    Reply node(ULONG node_id, ULONG id, ULONG verb, void *value, ULONG value_size, ULONG channel = 0,
               ULONG instance_size = 4)
    {
        // The node id is used directly as an index, so it must be below the descriptor's node
        // count.
        const PCNODE_DESCRIPTOR &n = drv_topology_filter_descriptor.Nodes[node_id];
        // The instance data is the channel number. An instance size of 0 makes a request without a
        // channel, although the pointer is still passed.
        return send(static_cast<IMiniportTopology *>(topology()), find_item(n.AutomationTable, KSPROPSETID_Audio, id),
                    node_id, verb, value, value_size, &channel, instance_size);
    }

    // The pin id comes first in the instance data, followed by a zero. All 8 bytes are sent by
    // default; a size of 2 cuts the pin id itself short. The item belongs to the filter and not to
    // a node, hence PCFILTER_NODE.
    Reply jack(ULONG pin, ULONG verb, void *value, ULONG value_size, ULONG instance_size = 8)
    {
        ULONG instance[2] = {pin, 0};
        return send(static_cast<IMiniportTopology *>(topology()),
                    find_item(drv_topology_filter_descriptor.AutomationTable, KSPROPSETID_Jack, 1),
                    PCFILTER_NODE, verb, value, value_size, instance, instance_size);
    }

    Reply wave_filter(const GUID &set, ULONG id, ULONG verb, void *value, ULONG value_size)
    {
        return send(static_cast<IMiniportWaveCyclic *>(wave()),
                    find_item(drv_wave_filter_descriptor.AutomationTable, set, id), PCFILTER_NODE,
                    verb, value, value_size);
    }
};

}  // namespace

TEST_F(PropertyWorld, TopologyValuesAfterStartAndRoundTrips)
{
    // The rows share one device and run in order, so a set is seen by later rows: the 7 written by
    // "mux to 7" is what the last row reads back. A new row that sets a value has to fit the rows
    // after it.
    struct Case {
        const char *name;
        ULONG node, id, verb, value_size, channel, instance_size;
        LONG value;
        NTSTATUS status;
        ULONG size_after;
        LONG read_back;  // what a following get of the same node answers
    } cases[] = {
        {"volume node 0 after start", 0, 4, GET, 4, 0, 4, 0, STATUS_SUCCESS, 4, -1},
        {"mute node 1 after start", 1, 13, GET, 4, 0, 4, 0, STATUS_SUCCESS, 4, 0x01010101},
        {"mux node 8 after start", 8, 12, GET, 4, 0, 4, 0, STATUS_SUCCESS, 4, 3},
        {"device-specific INT after start", 10, 28, GET, 4, 0, 4, 0, STATUS_SUCCESS, 4, 0},
        {"volume -48 dB on node 7, channel 1", 7, 4, SET, 4, 1, 4, -0x300000, STATUS_SUCCESS, 4, -0x300000},
        {"mute off on node 3", 3, 13, SET, 4, 0, 4, 0, STATUS_SUCCESS, 4, 0},
        {"mux to 7", 8, 12, SET, 4, 0, 4, 7, STATUS_SUCCESS, 4, 7},
        {"device-specific BOOL", 9, 28, SET, 4, 0, 4, 1, STATUS_SUCCESS, 4, 1},
        {"device-specific UINT", 11, 28, SET, 4, 0, 4, -2, STATUS_SUCCESS, 4, -2},
        {"cpu resources of a volume node", 4, 33, GET, 4, 0, 4, 0, STATUS_SUCCESS, 4, 0},
        {"volume size query", 0, 4, GET, 0, 0, 4, 0, STATUS_BUFFER_OVERFLOW, 4, -1},
        {"volume with a larger buffer", 0, 4, GET, 8, 0, 4, 0, STATUS_UNSUCCESSFUL, 0, -1},
        {"volume without a channel", 0, 4, GET, 4, 0, 0, 0, STATUS_BUFFER_TOO_SMALL, 0, -1},
        {"mux with 2 bytes", 8, 12, GET, 2, 0, 4, 0, STATUS_INVALID_PARAMETER, 2, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The second element is a guard behind the 4-byte value. The row with a size of 8 would
        // allow a write there, and it must be refused without one.
        LONG value[2] = {c.value, 0x11111111};
        Reply r = node(c.node, c.id, c.verb, value, c.value_size, c.channel, c.instance_size);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.value_size, c.size_after);
        // No row expects 0x7777, so a get that reports success without writing a value is noticed.
        LONG got = 0x7777;
        Reply back = node(c.node, c.id, GET, &got, 4, 0);  // channel 0, whatever was set
        EXPECT_EQ(back.status, STATUS_SUCCESS);
        // For the volume row this shows that a level set through channel 1 is also what channel 0
        // answers: -0x300000 is -48 * 65536.
        EXPECT_EQ(got, c.read_back);
        EXPECT_EQ(value[1], 0x11111111) << "wrote past the value";
    }
}

TEST_F(PropertyWorld, VolumeBasicSupportDescribesTheSteppedRange)
{
    // The buffer is 8 bytes longer than the full answer of 72, so a write past the end hits the
    // filler that is checked below.
    unsigned char buffer[80];
    memset(buffer, 0xAB, sizeof buffer);
    Reply r = node(0, 4, BASIC, buffer, 72);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.value_size, 72u);
    const KSPROPERTY_DESCRIPTION *d = reinterpret_cast<const KSPROPERTY_DESCRIPTION *>(buffer);
    // 0x203 is basic support (0x200) with get (1) and set (2).
    EXPECT_EQ(d->AccessFlags, 0x203u);
    // The 72 bytes are the description (40), one members header (16) and one stepped range (16),
    // lying back to back. That is why the pointers below step on with + 1.
    EXPECT_EQ(d->DescriptionSize, 72u);
    EXPECT_TRUE(drv_guid_equal(d->PropTypeSet.Set, KSPROPTYPESETID_General));
    // The id is a variant type; 3 is a signed 32-bit integer.
    EXPECT_EQ(d->PropTypeSet.Id, 3u);
    EXPECT_EQ(d->MembersListCount, 1u);
    const KSPROPERTY_MEMBERSHEADER *m = reinterpret_cast<const KSPROPERTY_MEMBERSHEADER *>(d + 1);
    EXPECT_EQ(m->MembersFlags, (ULONG)KSPROPERTY_MEMBER_STEPPEDRANGES);
    EXPECT_EQ(m->MembersSize, 16u);
    EXPECT_EQ(m->MembersCount, 1u);
    EXPECT_EQ(m->Flags, (ULONG)KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL);
    const KSPROPERTY_STEPPING_LONG *s = reinterpret_cast<const KSPROPERTY_STEPPING_LONG *>(m + 1);
    // Levels count in 1/65536 dB, so 0x8000 is a step of half a dB and the range runs from -96 dB
    // to 0.
    EXPECT_EQ(s->SteppingDelta, 0x8000u);
    EXPECT_EQ(s->Bounds.SignedMinimum, -96 * 65536);
    EXPECT_EQ(s->Bounds.SignedMaximum, 0);
    EXPECT_EQ(buffer[72], 0xAB);

    // The answer shrinks with the buffer: 72 bytes for the full range, 40 for the bare
    // description, 4 for the access flags alone. A size in between falls to the next lower form,
    // so 71 gives 40 and 39 gives 4. Below 4 bytes the request is refused.
    struct Case {
        ULONG size;
        NTSTATUS status;
        ULONG after;
    } sizes[] = {{40, STATUS_SUCCESS, 40}, {71, STATUS_SUCCESS, 40}, {4, STATUS_SUCCESS, 4},
                 {39, STATUS_SUCCESS, 4}, {2, STATUS_BUFFER_TOO_SMALL, 0}};
    for (const Case &c : sizes) {
        // Cleared for each size, so flags left by the round before cannot pass as the new answer.
        memset(buffer, 0, sizeof buffer);
        r = node(7, 4, BASIC, buffer, c.size);
        EXPECT_EQ(r.status, c.status) << c.size;
        EXPECT_EQ(r.value_size, c.after) << c.size;
        if (c.after >= 4) {
            EXPECT_EQ(*reinterpret_cast<ULONG *>(buffer), 0x203u);
        }
    }
}

TEST_F(PropertyWorld, BasicSupportOfMuteMuxCpuAndDeviceSpecificNodes)
{
    struct Case {
        const char *name;
        ULONG node, id, size;
        NTSTATUS status;
        // The variant is the expected type id: 11 for a boolean, 3 for a signed and 19 for an
        // unsigned 32-bit value. Access 0x201 means that the property can be read but not set.
        ULONG after, access, variant;
        // False where the type set is expected to be the zero GUID, as for the cpu resources,
        // which name no value type.
        bool general_set;
        ULONG members;
    } cases[] = {
        {"mute", 1, 13, 40, STATUS_SUCCESS, 40, 0x203, 11, true, 0},
        {"mux", 8, 12, 40, STATUS_SUCCESS, 40, 0x203, 3, true, 0},
        {"cpu resources", 0, 33, 40, STATUS_SUCCESS, 40, 0x201, 0, false, 0},
        {"device-specific BOOL", 9, 28, 40, STATUS_SUCCESS, 40, 0x203, 11, true, 0},
        {"device-specific INT, 40 bytes", 10, 28, 40, STATUS_SUCCESS, 40, 0x203, 3, true, 0},
        {"device-specific UINT, 64 bytes", 11, 28, 64, STATUS_SUCCESS, 64, 0x203, 19, true, 1},
        {"device-specific UINT, size query", 11, 28, 0, STATUS_BUFFER_OVERFLOW, 64, 0, 0, false, 0},
        {"device-specific INT, 3 bytes", 10, 28, 3, STATUS_BUFFER_TOO_SMALL, 0, 0, 0, false, 0},
        {"mux with 2 bytes", 8, 12, 2, STATUS_INVALID_PARAMETER, 2, 0, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char buffer[80];
        memset(buffer, 0, sizeof buffer);
        Reply r = node(c.node, c.id, BASIC, buffer, c.size);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.value_size, c.after);
        // A refused request leaves no description to read, so the remaining columns of such a row
        // are not used.
        if (c.status != STATUS_SUCCESS) continue;
        const KSPROPERTY_DESCRIPTION *d = reinterpret_cast<const KSPROPERTY_DESCRIPTION *>(buffer);
        EXPECT_EQ(d->AccessFlags, c.access);
        EXPECT_EQ(d->PropTypeSet.Id, c.variant);
        GUID null_guid = {};
        EXPECT_TRUE(drv_guid_equal(d->PropTypeSet.Set, c.general_set ? KSPROPTYPESETID_General : null_guid));
        // The member list depends on the room given: the INT node reports none with 40 bytes,
        // while the loop below reads its range with 64.
        EXPECT_EQ(d->MembersListCount, c.members);
    }
    unsigned char buffer[64];
    for (ULONG n : {10u, 11u}) {
        ASSERT_EQ(node(n, 28, BASIC, buffer, 64).status, STATUS_SUCCESS);
        const KSPROPERTY_DESCRIPTION *d = reinterpret_cast<const KSPROPERTY_DESCRIPTION *>(buffer);
        // These 64 bytes are the description (40), the members header (16) and one pair of bounds
        // (8).
        EXPECT_EQ(d->DescriptionSize, 64u);
        const KSPROPERTY_MEMBERSHEADER *m = reinterpret_cast<const KSPROPERTY_MEMBERSHEADER *>(d + 1);
        EXPECT_EQ(m->MembersFlags, (ULONG)KSPROPERTY_MEMBER_RANGES);
        EXPECT_EQ(m->MembersSize, 8u);
        const KSPROPERTY_BOUNDS_LONG *b = reinterpret_cast<const KSPROPERTY_BOUNDS_LONG *>(m + 1);
        EXPECT_EQ(b->UnsignedMinimum, 0u);
        // Node 10 is the signed control and ends at the largest signed value; node 11 is unsigned
        // and uses all 32 bits.
        EXPECT_EQ(b->UnsignedMaximum, n == 10 ? 0x7FFFFFFFu : 0xFFFFFFFFu);
    }
}

TEST_F(PropertyWorld, DeviceSpecificRequestsOnOtherNodesAreRefused)
{
    // Node 8 publishes no device-specific item; the handler is asked anyway, as a bad request could.
    LONG value = 0;
    // An item built by hand goes round the descriptor's table, so the handler has to turn the node
    // down itself.
    PCPROPERTY_ITEM item = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, GET | SET | BASIC,
                            drv_topology_property_handler};
    EXPECT_EQ(send(static_cast<IMiniportTopology *>(topology()), &item, 8, GET, &value, 4).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(node(10, 28, GET | SET, &value, 4).status, STATUS_SUCCESS);  // either verb is enough
    // A property the handler does not know gets another status than a known one on the wrong node.
    PCPROPERTY_ITEM unknown = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, GET, drv_topology_property_handler};
    EXPECT_EQ(send(static_cast<IMiniportTopology *>(topology()), &unknown, 0, GET, &value, 4).status,
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PropertyWorld, JackDescriptionsOfTheMicrophoneAndSpeakerPins)
{
    unsigned char buffer[100];
    memset(buffer, 0xAB, sizeof buffer);
    // A caller with a larger buffer learns how many bytes were written.
    Reply r = jack(4, GET, buffer, sizeof buffer);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // The answer is an 8-byte KSMULTIPLE_ITEM header and one jack description of 28 bytes.
    EXPECT_EQ(r.value_size, 36u);
    const KSMULTIPLE_ITEM *item = reinterpret_cast<const KSMULTIPLE_ITEM *>(buffer);
    EXPECT_EQ(item->Size, 36u);
    EXPECT_EQ(item->Count, 1u);
    const KSJACK_DESCRIPTION *j = reinterpret_cast<const KSJACK_DESCRIPTION *>(item + 1);
    // The mapping has the front left (1) and front right (2) speaker bits set.
    EXPECT_EQ(j->ChannelMapping, 3u);
    EXPECT_EQ(j->Color, 0x00B3C98Cu);
    EXPECT_EQ((int)j->ConnectionType, 1);
    EXPECT_EQ((int)j->GeoLocation, 1);
    EXPECT_EQ((int)j->GenLocation, 0);
    EXPECT_EQ((int)j->PortConnection, 0);
    EXPECT_EQ(j->IsConnected, TRUE);
    EXPECT_EQ(buffer[36], 0xAB);
    ASSERT_EQ(jack(3, GET, buffer, 36).status, STATUS_SUCCESS);
    // The pointer still leads into the same buffer, so it now shows the jack of pin 3.
    EXPECT_EQ(j->Color, 0x00E88C99u);

    // Apart from the size query, which reports the 36 bytes needed, a refused request here keeps
    // the ValueSize it was sent with. This differs from the node properties, where some refusals
    // set it to 0.
    struct Case {
        const char *name;
        ULONG pin, verb, size, instance_size;
        NTSTATUS status;
        ULONG after;
    } cases[] = {
        {"size query", 3, GET, 0, 8, STATUS_BUFFER_OVERFLOW, 36},
        {"35 bytes", 3, GET, 35, 8, STATUS_BUFFER_TOO_SMALL, 35},
        {"pin without a jack", 0, GET, 36, 8, STATUS_INVALID_DEVICE_REQUEST, 36},
        {"wave input pin", 5, GET, 36, 8, STATUS_INVALID_DEVICE_REQUEST, 36},
        {"no such pin", 6, GET, 36, 8, STATUS_INVALID_DEVICE_REQUEST, 36},
        {"no pin id", 3, GET, 36, 2, STATUS_INVALID_DEVICE_REQUEST, 36},
        {"basic support", 4, BASIC, 40, 8, STATUS_SUCCESS, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        r = jack(c.pin, c.verb, buffer, c.size, c.instance_size);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.value_size, c.after);
    }
}

TEST_F(PropertyWorld, ComponentIdOfTheWaveFilter)
{
    KSCOMPONENTID id;
    // The filler makes sure that the fields expected to be zero were really written.
    memset(&id, 0xAB, sizeof id);
    Reply r = wave_filter(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, GET, &id, 72);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.value_size, 72u);
    GUID null_guid = {};
    EXPECT_TRUE(drv_guid_equal(id.Manufacturer, null_guid));
    EXPECT_TRUE(drv_guid_equal(id.Product, DRV_PRODUCT_GUID));
    EXPECT_TRUE(drv_guid_equal(id.Component, null_guid));
    EXPECT_TRUE(drv_guid_equal(id.Name, DRV_NAME_GUID));
    EXPECT_EQ(id.Version, 1u);
    EXPECT_EQ(id.Revision, 0u);
    const GUID name = {0x8A9AB3E3, 0x3FD8, 0x4A76, {0x98, 0xEE, 0x1A, 0x05, 0x7A, 0x6D, 0x47, 0xE6}};
    EXPECT_TRUE(drv_guid_equal(id.Name, name));  // the id the INF names "Quorvesti System Audio"

    // A get takes exactly 72 bytes. Sizes of 71 and 100 are refused with a returned size of 0,
    // while a size of 0 reports the 72 needed, though under the same error status and not as an
    // overflow.
    struct Case {
        ULONG verb, size;
        NTSTATUS status;
        ULONG after;
    } cases[] = {{GET, 0, STATUS_INVALID_PARAMETER, 72},
                 {GET, 100, STATUS_INVALID_PARAMETER, 0},
                 {GET, 71, STATUS_INVALID_PARAMETER, 0},
                 {BASIC, 40, STATUS_SUCCESS, 40}};
    unsigned char buffer[100];
    for (const Case &c : cases) {
        r = wave_filter(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, c.verb, buffer, c.size);
        EXPECT_EQ(r.status, c.status) << c.size;
        EXPECT_EQ(r.value_size, c.after) << c.size;
    }
    // The buffer still holds the answer of the last row, so the basic support row has to stay
    // last. 0x201 means that the id can only be read.
    EXPECT_EQ(reinterpret_cast<KSPROPERTY_DESCRIPTION *>(buffer)->AccessFlags, 0x201u);
}

TEST_F(PropertyWorld, ProposedFormatsOfTheWaveFilter)
{
    struct Case {
        const char *name;
        ULONG verb, size;
        // Each row changes a fresh, valid format of 82 bytes, so its result comes from that one
        // change. The DirectSound row replaces the format altogether, with one of 90 bytes.
        void (*change)(TestFormat &);
        NTSTATUS status;
        ULONG after;
    } cases[] = {
        {"the format", SET, 82, [](TestFormat &) {}, STATUS_SUCCESS, 82},
        {"size query", SET, 0, [](TestFormat &) {}, STATUS_BUFFER_OVERFLOW, 82},
        {"too small", SET, 81, [](TestFormat &) {}, STATUS_BUFFER_TOO_SMALL, 81},
        {"DirectSound specifier", SET, 90, [](TestFormat &f) { f = TestFormat::pcm(true); }, STATUS_NO_MATCH, 90},
        {"44.1 kHz", SET, 82, [](TestFormat &f) { f.wave()->nSamplesPerSec = 44100; }, STATUS_INVALID_PARAMETER, 82},
        {"format size above the value", SET, 82, [](TestFormat &f) { f.format()->FormatSize = 90; },
         STATUS_INVALID_PARAMETER, 82},
        {"format size below 82", SET, 82, [](TestFormat &f) { f.format()->FormatSize = 80; },
         STATUS_INVALID_PARAMETER, 82},
        {"basic support", BASIC, 40, [](TestFormat &) {}, STATUS_SUCCESS, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestFormat f = TestFormat::pcm();
        c.change(f);
        // One buffer serves both directions: it carries the proposed format in and, for basic
        // support, takes the description that overwrites its start.
        Reply r = wave_filter(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, c.verb, f.bytes, c.size);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.value_size, c.after);
        if (c.verb == BASIC) {
            // 0x202 is basic support and set without get, as a proposal can only be made and not
            // read.
            EXPECT_EQ(*reinterpret_cast<ULONG *>(f.bytes), 0x202u);
        }
    }
    // A get is not offered by the item; the handler still refuses it.
    TestFormat f = TestFormat::pcm();
    // This item claims to offer get, so the verb check in send passes and the handler is reached.
    PCPROPERTY_ITEM get_item = {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, GET, drv_wave_property_handler};
    EXPECT_EQ(send(static_cast<IMiniportWaveCyclic *>(wave()), &get_item, PCFILTER_NODE, GET, f.bytes, 82).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(drv_wave_proposed_format(nullptr), STATUS_INVALID_PARAMETER);
}

TEST(PropertyHelpers, ValidateSizeAndBasicSupport)
{
    struct Case {
        // The first columns are what the caller sends and the need columns what a handler asks
        // for. The value size has to match exactly: with 4 needed, 0 is a query answered with 4, 2
        // is too small and 8 is refused as well. Each refusal other than the query sets the size
        // to 0.
        ULONG have_value, have_instance;
        bool value_buffer;
        ULONG need_value, need_instance;
        NTSTATUS status;
        ULONG after;
    } cases[] = {
        {4, 4, true, 4, 4, STATUS_SUCCESS, 4},
        {0, 4, true, 4, 4, STATUS_BUFFER_OVERFLOW, 4},
        {2, 4, true, 4, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {4, 2, true, 4, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {8, 4, true, 4, 4, STATUS_UNSUCCESSFUL, 0},
        {4, 4, false, 4, 4, STATUS_UNSUCCESSFUL, 0},
        {4, 4, true, 0, 0, STATUS_INVALID_PARAMETER, 0},
    };
    // No fixture does this for a plain test, and the violation count checked at the end is
    // process-wide.
    um_kernel_reset();
    for (const Case &c : cases) {
        LONG value = 0;
        PCPROPERTY_REQUEST r = {};
        r.ValueSize = c.have_value;
        r.InstanceSize = c.have_instance;
        r.Value = c.value_buffer ? &value : nullptr;
        EXPECT_EQ(drv_property_validate_size(&r, c.need_value, c.need_instance), c.status);
        EXPECT_EQ(r.ValueSize, c.after);
    }
    EXPECT_EQ(drv_property_validate_size(nullptr, 4, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(um_violation_count(), 0u);
}

TEST(Descriptors, ConnectionsJoinExistingPinsAndNodes)
{
    const PCFILTER_DESCRIPTOR *filters[] = {&drv_wave_filter_descriptor, &drv_topology_filter_descriptor};
    for (const PCFILTER_DESCRIPTOR *f : filters) {
        // The port class walks the pin and node arrays by these sizes, so a wrong one would
        // misplace the entries after the first.
        EXPECT_EQ(f->PinSize, sizeof(PCPIN_DESCRIPTOR));
        EXPECT_EQ(f->NodeSize, sizeof(PCNODE_DESCRIPTOR));
        for (ULONG i = 0; i < f->ConnectionCount; ++i) {
            const PCCONNECTION_DESCRIPTOR &c = f->Connections[i];
            if (c.FromNode == PCFILTER_NODE) {
                EXPECT_LT(c.FromNodePin, f->PinCount);
                // Data enters the filter through its input pins, so a connection that starts at
                // the filter must name an input pin, and one that ends there an output pin.
                EXPECT_EQ(f->Pins[c.FromNodePin].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
            } else {
                EXPECT_LT(c.FromNode, f->NodeCount);
                EXPECT_EQ(c.FromNodePin, 0u);  // a node's output
            }
            if (c.ToNode == PCFILTER_NODE) {
                EXPECT_LT(c.ToNodePin, f->PinCount);
                EXPECT_EQ(f->Pins[c.ToNodePin].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
            } else {
                EXPECT_LT(c.ToNode, f->NodeCount);
                // On a node pin 0 is the output, so a connection into it must use pin 1 or above.
                EXPECT_GE(c.ToNodePin, 1u);
            }
        }
        for (ULONG p = 0; p < f->PinCount; ++p) {
            const KSPIN_DESCRIPTOR &k = f->Pins[p].KsPinDescriptor;
            // Fatal on a mismatch, because the next lines read the first range.
            ASSERT_EQ(k.DataRangesCount, 1u);
            // Sink pins carry an audio range: the 64-byte general part and five limits of 4 bytes,
            // padded to 88. The other pins have the general part alone.
            EXPECT_EQ(k.DataRanges[0]->FormatSize, k.Communication == KSPIN_COMMUNICATION_SINK ? 88u : 64u);
            EXPECT_TRUE(drv_guid_equal(k.DataRanges[0]->MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
        }
    }
    // The wave filter's streaming pins take only the one format.
    const KSDATARANGE_AUDIO *pcm = reinterpret_cast<const KSDATARANGE_AUDIO *>(
        drv_wave_filter_descriptor.Pins[DRV_WAVE_PIN_RENDER].KsPinDescriptor.DataRanges[0]);
    // The cast to the audio form relies on the size of 88 checked above for sink pins.
    EXPECT_TRUE(drv_guid_equal(pcm->DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_TRUE(drv_guid_equal(pcm->DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    EXPECT_EQ(pcm->MaximumChannels, 2u);
    EXPECT_EQ(pcm->MinimumBitsPerSample, 16u);
    EXPECT_EQ(pcm->MaximumBitsPerSample, 16u);
    EXPECT_EQ(pcm->MinimumSampleFrequency, 48000u);
    EXPECT_EQ(pcm->MaximumSampleFrequency, 48000u);
    // One capture stream is allowed for each filter instance, and the next line allows one render
    // stream across all of them.
    EXPECT_EQ(drv_wave_filter_descriptor.Pins[DRV_WAVE_PIN_CAPTURE].MaxFilterInstanceCount, 1u);
    EXPECT_EQ(drv_wave_filter_descriptor.Pins[DRV_WAVE_PIN_RENDER].MaxGlobalInstanceCount, 1u);
    // Topology: the wave output goes through volume, mute, the sum, three device-specific
    // controls and the master volume to the line output.
    const ULONG path[] = {0, 1, 6, 9, 10, 11, 7};
    const PCFILTER_DESCRIPTOR &t = drv_topology_filter_descriptor;
    // The pin counts only for the first hop, which leaves the filter itself; after that the
    // current place is a node, and the search ignores the pin.
    ULONG at = PCFILTER_NODE, pin = DRV_TOPO_PIN_WAVE_OUT_SOURCE;
    for (ULONG next : path) {
        bool found = false;
        for (ULONG i = 0; i < t.ConnectionCount && !found; ++i) {
            const PCCONNECTION_DESCRIPTOR &c = t.Connections[i];
            found = c.FromNode == at && (at != PCFILTER_NODE || c.FromNodePin == pin) && c.ToNode == next;
        }
        EXPECT_TRUE(found) << "no connection into node " << next;
        // The walk moves on even when a link is missing, so each gap on the path is reported by
        // itself.
        at = next;
    }
    // The path above checks only the ways into nodes, so the last hop, from the master volume out
    // of the filter, is looked for separately.
    bool reaches_line_out = false;
    for (ULONG i = 0; i < t.ConnectionCount; ++i)
        reaches_line_out |= t.Connections[i].FromNode == 7 && t.Connections[i].ToNode == PCFILTER_NODE &&
                            t.Connections[i].ToNodePin == DRV_TOPO_PIN_LINE_OUT_DEST;
    EXPECT_TRUE(reaches_line_out);
}
