// Transfer messages against their readers: every key missing, repeated or of the wrong type,
// non-canonical sizes, upper-case digests, refused paths and timestamps at every calendar limit.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/hex_uuid.h"
#include "transfer/transfer_codec.h"

namespace {

// Builds one valid text for each message kind with the transfer's own builders, damages it one key
// at a time and expects the matching reader to refuse the result. The damage is done on a list of
// fields: split takes a text apart, with, without and repeated change one key, and join puts it
// together again. all_messages pairs each text with a reader, and two table-driven tests run over
// those pairs. The other tests call the path validator, the timestamp functions, the feedback
// check, the snapshot coder and the hash directly, mostly from tables of input and expected
// result. The ids and digests below are shared by builders and checks, so a valid text matches on
// identity.
const uint8_t kSender[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x46, 0x17,
                             0x98, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
// Byte 6 holds the version digit 4 and byte 8 starts with the variant bits 10, as in the other two
// ids. The three differ in their first digit, so a reader that mixed up two of them would be
// noticed where the id is compared.
const uint8_t kTransfer[16] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x46, 0x27,
                               0x98, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
// As text this is 30313233-3435-4637-9839-3a3b3c3d3e3f, the id written out by hand in the long
// offer further down.
const uint8_t kMessage[16] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x46, 0x37,
                              0x98, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f};
// 64 lower-case hex digits with letters among them, so that turning the text to upper case really
// changes it.
const char kHexA[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char kHexB[] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A flat JSON object as (key, raw value) pairs, in order; our builders never put a quote or a
// comma inside a value, so a plain split is exact for them.
typedef std::vector<std::pair<std::string, std::string>> Fields;

// Values stay raw: a string keeps its quotes and escapes, so join can write it back unchanged. In
// {"a":1,"b":"x"} pos starts at 1 on the quote of a, the value is the one character at 5, and pos
// moves to 7, the quote of b. Nested objects, arrays and spaces between tokens are not handled.
Fields split(const std::string &json)
{
    Fields out;
    size_t pos = 1;
    while (pos < json.size() - 1) {
        size_t key_end = json.find('"', pos + 1);
        std::string key = json.substr(pos + 1, key_end - pos - 1);
        // Steps over the closing quote of the key and the colon.
        size_t value_start = key_end + 2;
        size_t value_end = value_start;
        // A string ends at its first unescaped quote. A backslash takes the next character with
        // it, so an escaped quote does not end the value early.
        if (json[value_start] == '"') {
            value_end = value_start + 1;
            while (json[value_end] != '"') value_end += json[value_end] == '\\' ? 2 : 1;
            ++value_end;
        } else {
            while (json[value_end] != ',' && json[value_end] != '}') ++value_end;
        }
        out.push_back({key, json.substr(value_start, value_end - value_start)});
        // Skips the comma, or the closing brace after the last value; pos then equals the size and
        // the loop ends.
        pos = value_end + 1;
    }
    return out;
}

// The reverse of split: the order of the fields is kept and values are written as they are, so a
// caller can put in text that is not valid JSON, such as 01.
std::string join(const Fields &fields)
{
    std::string s = "{";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) s += ",";
        s += "\"" + fields[i].first + "\":" + fields[i].second;
    }
    return s + "}";
}

// Replaces the raw value wherever the key occurs. A string must bring its own quotes. If the key
// is absent the text comes back unchanged and still valid, so callers that expect a refusal first
// make sure the key is there.
std::string with(const std::string &json, const std::string &key, const std::string &raw)
{
    Fields f = split(json);
    for (auto &kv : f)
        if (kv.first == key) kv.second = raw;
    return join(f);
}

std::string without(const std::string &json, const std::string &key)
{
    Fields f = split(json), out;
    for (auto &kv : f)
        if (kv.first != key) out.push_back(kv);
    return join(out);
}

// The second copy goes to the end with the same value, so a reader can refuse it only for being
// there twice, not for a contradiction.
std::string repeated(const std::string &json, const std::string &key)
{
    Fields f = split(json);
    for (auto &kv : f)
        if (kv.first == key) {
            f.push_back(kv);
            // Needed for safety as well as for a single copy: push_back may move the vector's
            // storage, which would leave the loop's iterators dangling.
            break;
        }
    return join(f);
}

// A string becomes the number 1, and anything else becomes a string with the same characters: 5
// turns into "5". raw must not be empty.
std::string wrong_type(const std::string &raw) { return raw[0] == '"' ? "1" : "\"" + raw + "\""; }

// A file entry with a fixed digest. The path is copied without a length check, so it must fit
// manifest_path with its NUL.
OutgoingEntry file_entry(const char *path, uint64_t size)
{
    OutgoingEntry e;
    // Clears the fields the tests do not set, so the snapshot test can compare whole entries with
    // memcmp.
    memset(&e, 0, sizeof(e));
    strcpy(e.manifest_path, path);
    e.size = size;
    strcpy(e.sha256, kHexA);
    return e;
}

// Puts the shared ids around a tail. A tail starts with its own comma, as the hand-written ones in
// this file show, because it continues an object already begun.
std::string build_general(const char *type, const std::string &tail)
{
    char out[4096];
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(transfer_format_message(out, sizeof(out), type, kMessage, kSender, kTransfer, tail.c_str()), 1);
    return out;
}

// One message kind: a valid text, its reader and the keys the reader must insist on.
struct MessageCase {
    const char *name;
    std::string json;
    // Keys that are removed, doubled, mistyped and set to null in turn; each must be present in
    // json.
    std::vector<std::string> required;
    // Keys whose value is a 64-bit count written as a decimal string. Plain number keys are found
    // by name in the test instead.
    std::vector<std::string> decimals;
    // Keys that must hold exactly 64 lower-case hex digits.
    std::vector<std::string> digests;
    // True when the text is taken. Some of these also compare the values read, so a false result
    // can come from the comparison as well as from the reader.
    std::function<bool(const std::string &)> accepts;
};

// The sender's view of a transfer, with the same ids build_general writes, so only the counts and
// the completion flag decide whether a message passes.
TransferFeedbackCheck feedback_check(uint64_t total, uint64_t sent, int completion)
{
    TransferFeedbackCheck c;
    memset(&c, 0, sizeof(c));
    memcpy(c.peer_route_id, kSender, 16);
    memcpy(c.transfer_id, kTransfer, 16);
    c.total_bytes = total;
    c.bytes_sent = sent;
    c.completion_allowed = completion;
    return c;
}

// buf and tail are overwritten from one case to the next, which works because each text is copied
// into a std::string first. The reader lambdas capture nothing and so stay valid after this
// function returns.
std::vector<MessageCase> all_messages()
{
    std::vector<MessageCase> cases;
    char buf[4096], tail[4096];
    // Keys shared by the messages that use plus. The response and HELLO spell out their own lists
    // instead.
    const std::vector<std::string> common = {"major", "type", "sender", "transfer_id"};
    auto plus = [&](std::vector<std::string> more) {
        std::vector<std::string> v = common;
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };

    EXPECT_EQ(transfer_format_offer(buf, sizeof(buf), kMessage, kSender, kTransfer, "3 items", 5, 3, 12345), 1);
    cases.push_back({"TRANSFER_OFFER", buf,
                     plus({"id", "display_name", "entry_count", "top_level_count", "total_bytes"}),
                     {"total_bytes"}, {}, [](const std::string &j) {
                         TransferOfferInfo *info = new TransferOfferInfo;
                         bool ok = transfer_read_offer(j.c_str(), info) == 1;
                         delete info;
                         return ok;
                     }});

    OutgoingEntry file = file_entry("photos/a.jpg", 42);
    EXPECT_EQ(transfer_tail_manifest_entry(tail, sizeof(tail), 1, &file, "2024-02-29T23:59:59.999Z"), 1);
    auto read_entry = [](const std::string &j) {
        TransferManifestEntryInfo info;
        return transfer_read_manifest_entry(j.c_str(), &info) == 1;
    };
    cases.push_back({"MANIFEST_ENTRY file", build_general("MANIFEST_ENTRY", tail),
                     plus({"index", "kind", "path", "size", "modified_utc", "sha256"}), {"size"}, {"sha256"},
                     read_entry});
    // A directory has size 0 and an empty digest here, so sha256 is not among the keys it must
    // have.
    OutgoingEntry dir = file_entry("photos", 0);
    dir.is_directory = 1;
    dir.sha256[0] = '\0';
    EXPECT_EQ(transfer_tail_manifest_entry(tail, sizeof(tail), 0, &dir, "2024-02-29T23:59:59.999Z"), 1);
    cases.push_back({"MANIFEST_ENTRY directory", build_general("MANIFEST_ENTRY", tail),
                     plus({"index", "kind", "path", "size", "modified_utc"}), {}, {}, read_entry});

    EXPECT_EQ(transfer_tail_manifest_end(tail, sizeof(tail), 2, kHexB), 1);
    cases.push_back({"MANIFEST_END", build_general("MANIFEST_END", tail), plus({"entry_count", "manifest_sha256"}),
                     {}, {"manifest_sha256"}, [](const std::string &j) {
                         uint32_t n;
                         char d[65];
                         return transfer_read_manifest_end(j.c_str(), &n, d) == 1;
                     }});

    // The 1 asks for an acceptance, which carries a token; 3 is used further down for a rejection.
    // kMessage is passed twice, as the message's own id and as the id it answers.
    EXPECT_EQ(transfer_format_response(buf, sizeof(buf), kMessage, kSender, kMessage, kTransfer, 1, kHexA), 1);
    cases.push_back({"TRANSFER_RESPONSE accept", buf, {"transfer_id", "correlation_id", "decision", "transfer_token"},
                     {}, {"transfer_token"}, [](const std::string &j) {
                         TransferResponseInfo info;
                         // A text the reader takes without a usable token or with another decision
                         // counts as refused too.
                         return transfer_read_response(j.c_str(), &info) == 1 && strcmp(info.decision, "accept") == 0 &&
                                transfer_is_hex64(info.token) == 1;
                     }});

    EXPECT_EQ(transfer_tail_cancel(tail, sizeof(tail)), 1);
    cases.push_back({"CANCEL", build_general("CANCEL", tail), plus({"reason"}), {}, {},
                     [](const std::string &j) { return transfer_read_cancel(j.c_str()) == 1; }});

    EXPECT_EQ(transfer_format_data_hello(buf, sizeof(buf), kMessage, kSender, kHexA), 1);
    cases.push_back({"HELLO", buf, {"type", "sender", "device_id", "process_nonce", "purpose"}, {}, {"process_nonce"},
                     [](const std::string &j) {
                         TransferDataHelloInfo info;
                         return transfer_read_data_hello(j.c_str(), &info) == 1 &&
                                memcmp(info.device_id, kSender, 16) == 0;
                     }});

    // control_session_id must be present, but only transfer_token is put through the digest
    // checks.
    EXPECT_EQ(transfer_tail_data_authorization(tail, sizeof(tail), kSender, kHexA, kHexB), 1);
    cases.push_back({"DATA_HELLO", build_general("DATA_HELLO", tail),
                     plus({"recipient", "control_session_id", "transfer_token"}), {}, {"transfer_token"},
                     [](const std::string &j) {
                         TransferAuthorizationInfo info;
                         return transfer_read_authorization(j.c_str(), &info) == 1;
                     }});

    EXPECT_EQ(transfer_tail_file_marker(tail, sizeof(tail), 3, &file), 1);
    // FILE_BEGIN and FILE_END share one tail and one reader, which takes both types.
    for (const char *type : {"FILE_BEGIN", "FILE_END"}) {
        cases.push_back({type, build_general(type, tail), plus({"index", "path", "size", "sha256"}), {"size"}, {},
                         [](const std::string &j) {
                             TransferMarkerInfo info;
                             return transfer_read_file_marker(j.c_str(), &info) == 1;
                         }});
    }

    // The reader is given a payload of 100 bytes, the same as the length in the text; if the two
    // differ the chunk is refused.
    EXPECT_EQ(transfer_tail_file_chunk(tail, sizeof(tail), 3, 262144, 100), 1);
    cases.push_back({"FILE_CHUNK", build_general("FILE_CHUNK", tail), plus({"index", "offset", "length"}),
                     {"offset"}, {}, [](const std::string &j) {
                         TransferChunkInfo info;
                         return transfer_read_file_chunk(j.c_str(), 100, &info) == 1;
                     }});

    EXPECT_EQ(transfer_tail_progress(tail, sizeof(tail), 500), 1);
    cases.push_back({"TRANSFER_PROGRESS", build_general("TRANSFER_PROGRESS", tail), plus({"acknowledged_bytes"}),
                     {"acknowledged_bytes"}, {}, [](const std::string &j) {
                         // 500 lies between the 100 acknowledged before and the 600 sent, so it is
                         // taken and ack must move to it. A total of 1000 leaves the transfer
                         // unfinished and committed stays 0.
                         TransferFeedbackCheck c = feedback_check(1000, 600, 0);
                         uint64_t ack = 100;
                         int committed = 0;
                         return transfer_check_feedback(&c, j.c_str(), 0, &ack, &committed) == 1 && ack == 500 &&
                                committed == 0;
                     }});

    EXPECT_EQ(transfer_tail_complete(tail, sizeof(tail), "receiver_committed", 1000), 1);
    cases.push_back({"TRANSFER_COMPLETE", build_general("TRANSFER_COMPLETE", tail),
                     plus({"status", "acknowledged_bytes"}), {"acknowledged_bytes"}, {}, [](const std::string &j) {
                         // Completion needs the acknowledged count to equal the total, here 1000,
                         // and the flag that allows it to be set.
                         TransferFeedbackCheck c = feedback_check(1000, 1000, 1);
                         uint64_t ack = 0;
                         int committed = 0;
                         return transfer_check_feedback(&c, j.c_str(), 0, &ack, &committed) == 1 && committed == 1;
                     }});
    return cases;
}

TEST(TransferMessages, EveryMessageAcceptsItsOwnTextAndRefusesEachKeyMissingRepeatedOrMistyped)
{
    for (const MessageCase &m : all_messages()) {
        SCOPED_TRACE(m.name);
        // The untouched text has to pass first; otherwise the refusals below would prove nothing
        // about the key that was changed.
        ASSERT_TRUE(m.accepts(m.json)) << m.json;
        Fields fields = split(m.json);
        for (const std::string &key : m.required) {
            SCOPED_TRACE(key);
            std::string raw;
            for (auto &kv : fields)
                if (kv.first == key) raw = kv.second;
            // without and with leave a text alone when the key is absent, so a key missing here
            // would make the checks below fail for a misleading reason.
            ASSERT_FALSE(raw.empty()) << "the builder left out " << key;
            EXPECT_FALSE(m.accepts(without(m.json, key)));
            EXPECT_FALSE(m.accepts(repeated(m.json, key)));
            EXPECT_FALSE(m.accepts(with(m.json, key, wrong_type(raw))));
            // null is tried apart from wrong_type, which only swaps strings and numbers.
            EXPECT_FALSE(m.accepts(with(m.json, key, "null")));
        }
        // keys no check names are ignored, whatever they hold
        EXPECT_TRUE(m.accepts(with(m.json, "minor", "\"anything\"")));
        // The field is added after split and the result is only joined, since split would cut the
        // array at its comma.
        EXPECT_TRUE(m.accepts(join([&] {
            Fields f = split(m.json);
            f.push_back({"extra", "[1,2]"});
            return f;
        }())));
    }
}

TEST(TransferMessages, SizesMustBeCanonicalDecimalStringsAndDigestsLowerCaseHex)
{
    // One value for each way to stray from the canonical form: leading zero, sign, space,
    // exponent, hex, empty, fraction. 18446744073709551616 is 2^64, one more than a uint64_t can
    // hold, and the last entry is a bare number where a string is required.
    const char *bad_decimals[] = {"\"01\"", "\"+1\"", "\" 1\"", "\"1 \"", "\"-1\"", "\"1e3\"", "\"0x1\"", "\"\"",
                                  "\"18446744073709551616\"", "\"1.0\"", "1"};
    // The same idea for keys that are plain JSON numbers, so here the quoted 1 is the wrong type.
    const char *bad_numbers[] = {"01", "-1", "1.0", "1e1", "\"1\"", "true"};
    for (const MessageCase &m : all_messages()) {
        SCOPED_TRACE(m.name);
        for (const std::string &key : m.decimals) {
            for (const char *bad : bad_decimals) EXPECT_FALSE(m.accepts(with(m.json, key, bad))) << key << "=" << bad;
        }
        for (const std::string &key : m.digests) {
            std::string upper = std::string("\"") + kHexA + "\"";
            // The cast keeps toupper within the range it is defined for; the quotes and digits
            // pass through unchanged.
            for (char &c : upper) c = (char)toupper((unsigned char)c);
            EXPECT_FALSE(m.accepts(with(m.json, key, upper))) << key;
            // 63 digits here and 65 on the next line, one to each side of the required length.
            EXPECT_FALSE(m.accepts(with(m.json, key, std::string("\"") + std::string(kHexA).substr(1) + "\"")));
            EXPECT_FALSE(m.accepts(with(m.json, key, std::string("\"") + kHexA + "0\"")));
        }
        for (const char *key : {"entry_count", "top_level_count", "index", "length"}) {
            bool has = false;
            for (auto &kv : split(m.json)) has |= kv.first == key;
            // Not each message has these keys, and replacing an absent one would leave a valid
            // text that is rightly accepted.
            if (!has) continue;
            for (const char *bad : bad_numbers) EXPECT_FALSE(m.accepts(with(m.json, key, bad))) << key << "=" << bad;
        }
    }
}

// The limits belong to the reader: the builder writes the out-of-range counts without complaint,
// which lets this test send them.
TEST(TransferMessages, OfferCountsAndChunkLengthsStayWithinTheirLimits)
{
    char buf[4096];
    TransferOfferInfo *info = new TransferOfferInfo;
    struct {
        uint32_t entries, top;
        int ok;
    } offers[] = {{1, 1, 1}, {4096, 1024, 1}, {0, 1, 0}, {4097, 1, 0}, {5, 0, 0}, {2000, 1025, 0}, {3, 4, 0}};
    for (auto &o : offers) {
        ASSERT_EQ(transfer_format_offer(buf, sizeof(buf), kMessage, kSender, kTransfer, "x", o.entries, o.top, 0), 1);
        EXPECT_EQ(transfer_read_offer(buf, info), o.ok) << o.entries << "/" << o.top;
    }
    // a display name above 4,095 UTF-16 units is refused; 4,095 is taken
    std::string name(4095, 'n');
    ASSERT_EQ(transfer_format_offer(buf, sizeof(buf), kMessage, kSender, kTransfer, name.c_str(), 1, 1, 0), 0)
        << "the whole offer must stay below 4,096 bytes";
    // Written by hand because the builder refuses an offer this long, while the reader's own limit
    // on the name still has to be tried. The text stops just after the opening quote of
    // display_name; each check adds a name and the ending.
    std::string big = "{\"major\":2,\"type\":\"TRANSFER_OFFER\",\"id\":\"30313233-3435-4637-9839-3a3b3c3d3e3f\","
                      "\"sender\":\"10111213-1415-4617-9819-1a1b1c1d1e1f\",\"transfer_id\":\"20212223-2425-4627-9829-"
                      "2a2b2c2d2e2f\",\"entry_count\":1,\"top_level_count\":1,\"total_bytes\":\"0\",\"display_name\":\"";
    EXPECT_EQ(transfer_read_offer((big + name + "\"}").c_str(), info), 1);
    // One more character makes 4,096 units.
    EXPECT_EQ(transfer_read_offer((big + name + "n\"}").c_str(), info), 0);
    // The byte 0xff can never occur in UTF-8.
    EXPECT_EQ(transfer_read_offer((big + "\xff\"}").c_str(), info), 0);
    delete info;

    char tail[256];
    TransferChunkInfo chunk;
    struct {
        uint32_t length, payload;
        int ok;
    } chunks[] = {{1, 1, 1}, {1048576, 1048576, 1}, {1048577, 1048577, 0}, {0, 0, 0}, {10, 11, 0}};
    for (auto &c : chunks) {
        ASSERT_EQ(transfer_tail_file_chunk(tail, sizeof(tail), 0, 0, c.length), 1);
        EXPECT_EQ(transfer_read_file_chunk(build_general("FILE_CHUNK", tail).c_str(), c.payload, &chunk), c.ok)
            << c.length;
    }
}

TEST(TransferMessages, ManifestEntryRefusesEveryPathTheValidatorRefuses)
{
    // The last few are broken UTF-8: a lead byte with nothing after it, an overlong form of the
    // slash, a surrogate, and f4 90 80 80, which decodes to 0x110000, one past the last code
    // point.
    const char *refused[] = {"/a", "a//b", "a/", "./a", "a/../b", "..", "a.", "a ", "dir./x", "dir /x", "c:x",
                             "CON", "con.txt", "Aux.tar.gz", "COM1", "lpt9.log", "a/nul", "a<b", "a>b", "a|b",
                             "a?b", "a*b", "a\tb", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\"b"};
    char tail[4096];
    TransferManifestEntryInfo info;
    for (const char *path : refused) {
        OutgoingEntry e = file_entry(path, 1);
        // The builder takes these paths and only escapes them, so the refusal on the next line is
        // the reader's.
        ASSERT_EQ(transfer_tail_manifest_entry(tail, sizeof(tail), 0, &e, "2024-01-01T00:00:00.000Z"), 1) << path;
        EXPECT_EQ(transfer_read_manifest_entry(build_general("MANIFEST_ENTRY", tail).c_str(), &info), 0) << path;
    }
    // a backslash never reaches the validator as a path separator: escaped, it is read back as
    // a backslash and refused
    std::string json = with(build_general("MANIFEST_ENTRY", ",\"index\":0,\"kind\":\"file\",\"path\":\"a\",\"size\":\"1\","
                                                            "\"modified_utc\":\"2024-01-01T00:00:00.000Z\",\"sha256\":\"" +
                                                                std::string(kHexA) + "\""),
                            "path", "\"a\\\\b\"");
    EXPECT_EQ(transfer_read_manifest_entry(json.c_str(), &info), 0);
    // too long: 1,023 ASCII bytes are taken; 1,024 leave no UTF-16 unit for the NUL, 1,025
    // exceed the 1,025-byte capacity
    std::string longest(1023, 'x');
    // Puts a slash at 100, 201 and so on up to 1009, so no segment is longer than 100 characters
    // and the path does not end in a slash. Length is then the only thing that changes in the
    // checks below.
    for (size_t i = 100; i < longest.size(); i += 101) longest[i] = '/';
    OutgoingEntry e = file_entry(longest.c_str(), 1);
    ASSERT_EQ(transfer_tail_manifest_entry(tail, sizeof(tail), 0, &e, "2024-01-01T00:00:00.000Z"), 1);
    EXPECT_EQ(transfer_read_manifest_entry(build_general("MANIFEST_ENTRY", tail).c_str(), &info), 1);
    std::string too_long = build_general("MANIFEST_ENTRY", tail);
    // The longer path is put straight into the text, so no entry field has to hold it.
    too_long = with(too_long, "path", "\"" + longest + "y\"");
    EXPECT_EQ(transfer_read_manifest_entry(too_long.c_str(), &info), 0);
    too_long = with(too_long, "path", "\"" + longest + "yz\"");
    EXPECT_EQ(transfer_read_manifest_entry(too_long.c_str(), &info), 0);
    // a directory's size must be 0
    OutgoingEntry d = file_entry("d", 0);
    d.is_directory = 1;
    ASSERT_EQ(transfer_tail_manifest_entry(tail, sizeof(tail), 0, &d, "2024-01-01T00:00:00.000Z"), 1);
    std::string dir = build_general("MANIFEST_ENTRY", tail);
    EXPECT_EQ(transfer_read_manifest_entry(dir.c_str(), &info), 1);
    EXPECT_EQ(transfer_read_manifest_entry(with(dir, "size", "\"1\"").c_str(), &info), 0);
    // The kind is compared with its case.
    EXPECT_EQ(transfer_read_manifest_entry(with(dir, "kind", "\"Directory\"").c_str(), &info), 0);
}

// Rules apply to each segment between slashes: "..a" and "a..b" pass because only a segment that
// is exactly one or two dots is refused for its dots, and "d/Aux/e" fails on its middle segment.
TEST(TransferPaths, ValidatorRulesAndLocalForm)
{
    struct {
        const char *path;
        int ok;
    } table[] = {
        {"a/b", 1}, {"Ab.txt", 1}, {"dir/file.tar.gz", 1}, {"COM10", 1}, {"CONSOLE", 1},
        {"NULL.txt", 1}, {"LPT", 1}, {"a.b.", 0}, {".hidden", 1}, {"..a", 1}, {"a..b", 1},
        {"\xe5\x86\x99\xe7\x9c\x9f/\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe.jpg", 1}, {"\xf0\x9f\x98\x80.png", 1},
        {"", 0}, {"/a", 0}, {"a//b", 0}, {"a/", 0}, {"./a", 0}, {"a/../b", 0}, {"a.", 0}, {"a ", 0},
        {"c:x", 0}, {"a\\b", 0}, {"CON", 0}, {"con.txt", 0}, {"Aux.tar.gz", 0}, {"COM1", 0}, {"lpt9.log", 0},
        {"prn", 0}, {"x/Com9.a.b", 0}, {"\x7f", 1}, {"\x1f", 0}, {"a\xc3(", 0},
        // Windows opens a device for these: spaces before the extension are dropped, superscript
        // digits count, and the console and clock devices have names of their own
        {"CON .txt", 0}, {"AUX .txt", 0}, {"NUL  .log", 0}, {"COM1 .txt", 0}, {"a/NUL .txt", 0},
        {"COM\xc2\xb9", 0}, {"LPT\xc2\xb3.log", 0}, {"com\xc2\xb2.txt", 0}, {"CONIN$", 0}, {"conout$.txt", 0},
        {"CLOCK$", 0}, {"Clock$ .x/y", 0}, {"COM0", 0}, {"lpt0.txt", 0}, {"PRN   .a.b", 0}, {"d/Aux/e", 0},
        // and these are plain files
        {"CONSOLE.txt", 1}, {"com10.txt", 1}, {"nul_file", 1}, {"a.CON", 1}, {"x.NUL .txt", 1}, {" CON.txt", 1},
        {"CO N.txt", 1}, {"COM\xc2\xb4", 1}, {"COM\xc2\xb9\xc2\xb9", 1}, {"LPT\xc2\xb9x", 1}, {"CONIN", 1},
        {"CLOCK", 1}, {"CONOUT$$", 1}, {"$CON", 1}, {"COMx", 1}, {"LPT 1.txt", 1}, {"CON_.txt", 1},
    };
    TransferChar16 out[1024];
    // Only the verdict is checked in this loop; the converted text is checked just below.
    for (auto &t : table) EXPECT_EQ(path_validate_relative(t.path, out, 1024), t.ok) << t.path;

    ASSERT_EQ(path_validate_relative("d\xc3\xa9/\xf0\x9f\x98\x80", out, 1024), 1);
    // The slash becomes a backslash and the last character, U+1F600, takes two units: 0x1F600 less
    // 0x10000 is 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
    const TransferChar16 expect[] = {'d', 0xE9, '\\', 0xD83D, 0xDE00, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expect[i]) << i;
    // the UTF-16 form must fit the caller's buffer with its NUL
    EXPECT_EQ(path_validate_relative("abc", out, 4), 1);
    // Four units and the NUL need room for five.
    EXPECT_EQ(path_validate_relative("abcd", out, 4), 0);
    // Three characters but four units, because the last one is a surrogate pair; room is counted
    // in units.
    EXPECT_EQ(path_validate_relative("ab\xf0\x9f\x98\x80", out, 4), 0);
    std::string max(1024, 'a');
    EXPECT_EQ(path_validate_relative(max.c_str(), out, 1024), 0) << "1,024 units leave no room for the NUL";
    std::string wide;
    for (int i = 0; i < 341; ++i) wide += "\xe5\x86\x99";  // 1,023 bytes, 341 units
    EXPECT_EQ(path_validate_relative(wide.c_str(), out, 1024), 1);
    // This is only 343 units and would fit the buffer, so the limit on bytes must be what refuses
    // it.
    EXPECT_EQ(path_validate_relative((wide + "ab").c_str(), out, 1024), 0) << "1,025 bytes";
}

// Years run from 1601 to 9999 with the Gregorian leap rule: 2000 has a 29 February, 1900 and 2100
// do not. Signs and spaces in place of a digit keep the length at 24 and must still be refused,
// which a lenient number parser would not do.
TEST(TransferTimestamps, CalendarLimitsAreCheckedDigitByDigit)
{
    struct {
        const char *text;
        int ok;
    } table[] = {
        {"2024-02-29T23:59:59.999Z", 1}, {"2000-02-29T00:00:00.000Z", 1}, {"1601-01-01T00:00:00.000Z", 1},
        {"9999-12-31T23:59:59.999Z", 1}, {"2023-04-30T12:00:00.000Z", 1}, {"2023-12-31T00:00:00.000Z", 1},
        {"2023-02-29T00:00:00.000Z", 0}, {"1900-02-29T00:00:00.000Z", 0}, {"2100-02-29T00:00:00.000Z", 0},
        {"2023-02-28T00:00:00.000Z", 1}, {"2023-04-31T00:00:00.000Z", 0}, {"2023-01-32T00:00:00.000Z", 0},
        {"2023-00-10T00:00:00.000Z", 0}, {"2023-13-10T00:00:00.000Z", 0}, {"2023-01-00T00:00:00.000Z", 0},
        {"2023-01-01T24:00:00.000Z", 0}, {"2023-01-01T00:60:00.000Z", 0}, {"2023-01-01T00:00:60.000Z", 0},
        {"1600-12-31T23:59:59.999Z", 0}, {"0000-01-01T00:00:00.000Z", 0},
        {"2023-+1-01T00:00:00.000Z", 0}, {"2023- 1-01T00:00:00.000Z", 0}, {"2023-01-01T 1:00:00.000Z", 0},
        {"+023-01-01T00:00:00.000Z", 0}, {"2023-01-01T00:00:00.+00Z", 0}, {"2023-01-01T00:00:00.000z", 0},
        {"2023-01-01t00:00:00.000Z", 0}, {"2023/01/01T00:00:00.000Z", 0}, {"2024-01-01T00:00:00.000", 0},
        {"2024-01-01T00:00:00.000+", 0}, {"2024-01-01T00:00:00.000ZZ", 0}, {"2024-01-01T00:00:00Z", 0},
        {"", 0},
    };
    // Counts steps of 100 nanoseconds since the start of 1601 in UTC, so the earliest accepted
    // text gives 0.
    uint64_t ft = 0;
    for (auto &t : table) EXPECT_EQ(time_parse_iso8601(t.text, &ft), t.ok) << t.text;

    ASSERT_EQ(time_parse_iso8601("1601-01-01T00:00:00.000Z", &ft), 1);
    EXPECT_EQ(ft, 0u);
    ASSERT_EQ(time_parse_iso8601("1970-01-01T00:00:00.000Z", &ft), 1);
    // The 11,644,473,600 seconds between 1601 and 1970, times ten million steps a second.
    EXPECT_EQ(ft, 116444736000000000ull);
    ASSERT_EQ(time_parse_iso8601("2024-02-29T23:59:59.999Z", &ft), 1);
    // 1709251199999 is the same moment in milliseconds since 1970, and one millisecond is 10,000
    // steps.
    EXPECT_EQ(ft, 116444736000000000ull + 1709251199999ull * 10000);

    char text[25];
    for (auto &t : table) {
        if (!t.ok) continue;
        ASSERT_EQ(time_parse_iso8601(t.text, &ft), 1);
        // 9,999 steps is the most that can be added without reaching the next millisecond, so
        // rounding instead of cutting would change the text.
        ASSERT_EQ(time_format_iso8601(ft + 9999, text), 1);  // sub-millisecond ticks are dropped
        EXPECT_STREQ(text, t.text);
    }
    ASSERT_EQ(time_parse_iso8601("9999-12-31T23:59:59.999Z", &ft), 1);
    // One millisecond past the last moment of 9999.
    EXPECT_EQ(time_format_iso8601(ft + 10000, text), 0) << "year 10000 does not fit 24 characters";
}

TEST(TransferFeedback, AcknowledgementsOnlyGrowWithinWhatWasSent)
{
    char tail[256];
    // Both lambdas write into the same tail, which is free for reuse once build_general has copied
    // it into its result.
    auto progress = [&](uint64_t v) {
        transfer_tail_progress(tail, sizeof(tail), v);
        return build_general("TRANSFER_PROGRESS", tail);
    };
    auto complete = [&](const char *status, uint64_t v) {
        transfer_tail_complete(tail, sizeof(tail), status, v);
        return build_general("TRANSFER_COMPLETE", tail);
    };
    // ack_before is the count already accepted, and allowed says whether a completion may be taken
    // yet. The total is 1000 in each row.
    struct {
        std::string json;
        uint32_t payload;
        uint64_t sent;
        int allowed;
        uint64_t ack_before;
        int ok, committed;
    } table[] = {
        {progress(10), 0, 10, 0, 10, 1, 0},
        {progress(9), 0, 10, 0, 10, 0, 0},     // goes down
        {progress(11), 0, 10, 0, 0, 0, 0},     // more than sent
        {progress(1001), 0, 2000, 0, 0, 0, 0}, // more than the total
        {progress(10), 1, 10, 0, 0, 0, 0},     // payload
        {complete("receiver_committed", 1000), 0, 1000, 0, 0, 0, 0},   // before sender_done
        {complete("receiver_committed", 1000), 0, 1000, 1, 0, 1, 1},
        {complete("receiver_committed", 999), 0, 1000, 1, 0, 0, 0},
        {complete("sender_done", 1000), 0, 1000, 1, 0, 0, 0},
        {build_general("FILE_END", ",\"acknowledged_bytes\":\"1\""), 0, 10, 1, 0, 0, 0},
    };
    for (auto &t : table) {
        TransferFeedbackCheck c = feedback_check(1000, t.sent, t.allowed);
        uint64_t ack = t.ack_before;
        int committed = 0;
        EXPECT_EQ(transfer_check_feedback(&c, t.json.c_str(), t.payload, &ack, &committed), t.ok) << t.json;
        EXPECT_EQ(committed, t.committed) << t.json;
        if (!t.ok) {
            // A refused message must leave the accepted count as it was, or one bad message could
            // spoil the checks on later ones.
            EXPECT_EQ(ack, t.ack_before);
        }
    }
    // from another device or for another transfer
    TransferFeedbackCheck c = feedback_check(1000, 10, 0);
    // One changed bit in the last byte is enough to make it another device, so the whole id has to
    // be compared. The count of 5 would otherwise pass.
    c.peer_route_id[15] ^= 1;
    uint64_t ack = 0;
    int committed = 0;
    EXPECT_EQ(transfer_check_feedback(&c, progress(5).c_str(), 0, &ack, &committed), 0);
    // Starts from a fresh check, so that only the transfer id is wrong this time.
    c = feedback_check(1000, 10, 0);
    c.transfer_id[0] ^= 1;
    EXPECT_EQ(transfer_check_feedback(&c, progress(5).c_str(), 0, &ack, &committed), 0);
}

TEST(TransferMessages, BuildersEscapePathsAndRespectTheirLimits)
{
    char tail[4096];
    OutgoingEntry e = file_entry("we\"ird\\name", 5);
    ASSERT_EQ(transfer_tail_file_marker(tail, sizeof(tail), 0, &e), 1);
    std::string json = build_general("FILE_BEGIN", tail);
    TransferMarkerInfo marker;
    // The marker reader gives the path back without applying the path rules; a manifest entry with
    // this quote and backslash would be refused.
    ASSERT_EQ(transfer_read_file_marker(json.c_str(), &marker), 1) << json;
    EXPECT_STREQ(marker.path, "we\"ird\\name");
    // the worst case of escaping still fits the data-connection limit and reads back whole
    std::string quotes(1024, '"');
    OutgoingEntry q = file_entry(quotes.c_str(), 1);
    char small[3072];
    ASSERT_EQ(transfer_tail_file_marker(tail, sizeof(tail), 0, &q), 1);
    ASSERT_EQ(transfer_format_message(small, sizeof(small), "FILE_BEGIN", kMessage, kSender, kTransfer, tail), 1);
    ASSERT_EQ(transfer_read_file_marker(small, &marker), 1);
    EXPECT_EQ(std::string(marker.path), quotes);
    // a text over the limit is refused whole
    char tiny[64];
    // tail still holds the escaped quotes, far more than 64 bytes.
    EXPECT_EQ(transfer_format_message(tiny, sizeof(tiny), "FILE_BEGIN", kMessage, kSender, kTransfer, tail), 0);
    // The buffer is left as an empty string, not as the beginning of a message.
    EXPECT_EQ(tiny[0], '\0');
    // a control byte JSON cannot carry fails the builder rather than the reader
    OutgoingEntry c = file_entry("a\x01", 1);
    EXPECT_EQ(transfer_tail_file_marker(tail, sizeof(tail), 0, &c), 0);
    // the response to a repeated offer of a committed batch
    char buf[768];
    // 3 selects a rejection, which needs no token, so null is passed for it.
    ASSERT_EQ(transfer_format_response(buf, sizeof(buf), kMessage, kSender, kMessage, kTransfer, 3, nullptr), 1);
    // The closing brace is part of the searched text, so nothing may follow the reason.
    EXPECT_NE(strstr(buf, "\"decision\":\"reject\",\"reason\":\"already_received\"}"), nullptr);
    // An acceptance is refused by the builder when its token is not 64 hex digits.
    EXPECT_EQ(transfer_format_response(buf, sizeof(buf), kMessage, kSender, kMessage, kTransfer, 1, "ABC"), 0);
}

TEST(TransferSnapshot, PlaintextRoundTripsAndRefusesWrongCountsAndLengths)
{
    // Two top-level paths, three entries and a total of 77. The entry sizes add up to 33, and
    // neither direction compares that sum with the total.
    TransferSnapshotHeader header = {2, 3, 77};
    // There are 64 slots of 1,024 units, whatever number is in use, which makes 131,072 bytes;
    // static keeps the two tables off the stack.
    static TransferChar16 paths[64][1024];
    static TransferChar16 back_paths[64][1024];
    memset(paths, 0, sizeof(paths));
    const char *p0 = "C:\\data\\one", *p1 = "C:\\data\\two";
    for (int i = 0; p0[i]; ++i) paths[0][i] = (TransferChar16)p0[i];
    for (int i = 0; p1[i]; ++i) paths[1][i] = (TransferChar16)p1[i];
    // A unit above 0xFF in the path, and another in local_path below, would come back changed if
    // only one byte of it were stored.
    paths[1][3] = 0x65E5;
    std::vector<OutgoingEntry> entries(3);
    for (int i = 0; i < 3; ++i) {
        entries[i] = file_entry("x", 10 + i);
        entries[i].file_index_low = 100 + i;
        entries[i].local_path[0] = 0x263A;
    }
    std::vector<uint8_t> plain(transfer_snapshot_size(3));
    // 131,096 is a 24-byte header and the 131,072 bytes of path slots; each entry then adds 3,184,
    // for 140,648 in all.
    ASSERT_EQ(plain.size(), 131096u + 3 * 3184u);
    ASSERT_EQ(transfer_snapshot_encode(&header, paths, entries.data(), plain.data(), plain.size()), 1);
    EXPECT_EQ(memcmp(plain.data(), "XMP1", 4), 0);
    TransferSnapshotHeader back;
    std::vector<OutgoingEntry> out(3);
    // The 2 is the number of top-level paths the caller expects, and it must agree with the
    // header; the same bytes are refused below when 1 is expected.
    ASSERT_EQ(transfer_snapshot_decode(plain.data(), plain.size(), 2, &back, back_paths, out.data()), 1);
    EXPECT_EQ(back.entry_count, 3u);
    EXPECT_EQ(back.total_bytes, 77u);
    EXPECT_EQ(memcmp(back_paths, paths, sizeof(paths)), 0);
    // Compares the whole structures, so a field that is not stored or not restored shows up here.
    EXPECT_EQ(memcmp(out.data(), entries.data(), 3 * sizeof(OutgoingEntry)), 0);

    EXPECT_EQ(transfer_snapshot_decode(plain.data(), plain.size(), 1, &back, back_paths, out.data()), 0);
    EXPECT_EQ(transfer_snapshot_decode(plain.data(), plain.size() - 1, 2, &back, back_paths, out.data()), 0);
    std::vector<uint8_t> longer(plain);
    // A single extra byte is refused just like a missing one: the length has to match the entry
    // count exactly.
    longer.push_back(0);
    EXPECT_EQ(transfer_snapshot_decode(longer.data(), longer.size(), 2, &back, back_paths, out.data()), 0);
    std::vector<uint8_t> bad(plain);
    bad[0] = 'Y';
    EXPECT_EQ(transfer_snapshot_decode(bad.data(), bad.size(), 2, &back, back_paths, out.data()), 0);
    bad = plain;
    // 24 bytes of header and one slot of 2,048 bytes come before the second path; clearing its
    // first unit makes it an empty string.
    memset(bad.data() + 24 + 2048, 0, 2);  // second top-level path empty
    EXPECT_EQ(transfer_snapshot_decode(bad.data(), bad.size(), 2, &back, back_paths, out.data()), 0);
    bad = plain;
    // Sets the low byte of each unit in the first slot, so none of the 1,024 is zero and the path
    // has no end inside its slot.
    for (int u = 0; u < 1024; ++u) bad[24 + 2 * u] = 'a';  // first path without its NUL
    EXPECT_EQ(transfer_snapshot_decode(bad.data(), bad.size(), 2, &back, back_paths, out.data()), 0);
    header.entry_count = 0;
    EXPECT_EQ(transfer_snapshot_encode(&header, paths, entries.data(), plain.data(), plain.size()), 0);
}

// The expected values are the well-known SHA-256 digests of the empty input and of "abc".
TEST(TransferHashing, PiecesGiveTheStandardDigest)
{
    TransferHash h;
    char hex[65];
    transfer_hash_begin(&h);
    transfer_hash_end(&h, hex);
    EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The same object is used again; beginning anew must drop the state left by the first digest.
    transfer_hash_begin(&h);
    transfer_hash_add(&h, "a", 1);
    // Fed in two pieces, the digest must equal that of "abc" in one.
    transfer_hash_add(&h, "bc", 2);
    transfer_hash_end(&h, hex);
    EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    OutgoingEntry e = file_entry("a", 3);
    strcpy(e.sha256, hex);
    EXPECT_EQ(transfer_check_entry_digest(&e, 3, hex), 1);
    // The digest matches but one byte is missing from the count, and that alone fails the check.
    EXPECT_EQ(transfer_check_entry_digest(&e, 2, hex), 0);
    // Picks a digit sure to differ from the one there: the final d becomes 0. The entry holds its
    // own copy and keeps the right digest.
    hex[63] = hex[63] == '0' ? '1' : '0';
    EXPECT_EQ(transfer_check_entry_digest(&e, 3, hex), 0);
}

}  // namespace
