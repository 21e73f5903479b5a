// Every command of the tool against scripted worlds: (arguments, world, UI answer, injected
// error) -> (output lines, exit code, changes in order).
#include "setup_fixture.h"

namespace {

using Changes = std::vector<std::string>;
using Setup = std::function<void(FakeWorld &)>;

// One scripted run and all that is expected of it. Values are given in field order, and err comes
// last with a default so that only the rows that expect usage text have to give it.
struct Row {
    const char *name;
    std::vector<std::wstring> args;
    // Fills a default FakeWorld before the tool starts. It must hold a callable, since an empty
    // std::function throws when called; rows that need no preparation pass nothing.
    Setup world;
    std::string out;
    int code;
    // Compared whole and in order, so an extra, missing or misplaced change fails the row. An
    // empty list demands that the tool left the system untouched, which is the main point of most
    // refusal rows.
    Changes changes;
    std::string err = "";
};

// Expected on the error stream with exit code 2 and nothing on standard output. Bad arguments to a
// known command take the other path: a stage=arguments line on standard output and exit code 1.
const std::string kUsage =
    "Usage: quorvesti-xp-audio-setup status | install <full INF path> --lab-test | remove --lab-test | "
    "cleanup <oemNN.inf> --lab-test\n";
// The path under which clean_xp stores the embedded INF, with the driver file beside it.
const std::wstring kInf = L"C:\\bridge\\qvaudio.inf";
// Printed when no node is the bridge's. This is still a successful status run, with exit code 0.
const std::string kNoBridgeStatus = "owned_instances=0 cm_result=13 devnode_flags=0 problem=0\n";
// The flags are FakeNode's default status_flags in decimal: 0x0180200A is 25174026. The second
// line comes from listing the devices again after the install, so it proves that the node can be
// found afterwards.
const std::string kInstalled = "stage=install result=completed reboot_required=0\n"
                               "readback_instances=1 cm_result=0 devnode_flags=25174026 problem=0 oem_inf=oem7.inf\n";
// What an install does to a new node before the driver goes in. The 58 bytes are the 27 characters
// of ROOT\QUORVESTI_SYSTEM_AUDIO plus two NULs, 29 wide characters of 2 bytes. The marker is
// written before the driver install, so a node left without a driver can still be recognised by a
// later remove.
const Changes kNewNode = {"create node ROOT\\MEDIA\\0000", "set hardware ids 58 bytes",
                          "register node ROOT\\MEDIA\\0000", "create hardware key ROOT\\MEDIA\\0000",
                          "write marker ROOT\\MEDIA\\0000"};
// The OEM INF goes last. If an earlier step fails, the INF is still there for a later cleanup run,
// which takes its name as argument and checks its content before deleting anything.
const Changes kCleanup = {"delete service", "delete file C:\\WINDOWS\\System32\\drivers\\qvaudio.sys",
                          "uninstall oem7.inf"};

// The line a failing stage prints. The error is unsigned, so setup API codes with the high bit set
// print as positive decimals: 0xE0000203 becomes 3758096899.
std::string failed(const char *stage, unsigned long error)
{
    return std::string("stage=") + stage + " result=failed win32_error=" + std::to_string(error) + "\n";
}

// Takes the first list by value, so shared constants such as kNewNode stay as they are. For
// example, the five entries of kNewNode plus one driver install give the six changes of a fresh
// install.
Changes plus(Changes a, const Changes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a world in two steps. The base runs first, so the second step can alter what it made,
// such as nodes[0] of installed_xp.
Setup with(Setup base, std::function<void(FakeWorld &)> more)
{
    // Both functions are captured by copy because the returned lambda runs later, in check_rows,
    // when the parameters no longer exist.
    return [base, more](FakeWorld &w) {
        base(w);
        more(w);
    };
}

// Adds an injected error to a world. With skip at 0 the first call fails; with skip at 1 the first
// call works and the second fails, which lets a row reach a later use of the same function.
Setup fails(Setup base, const char *call, DWORD error, int skip = 0)
{
    // Only the pointer to the call name is kept until the row runs, so pass a string literal or
    // other text that lives that long.
    return with(base, [call, error, skip](FakeWorld &w) { w.fail(call, error, skip); });
}

// Leaves the world at its defaults: XP, with no files, nodes or service.
void nothing(FakeWorld &) {}

// A driver with the right length and one flipped bit in its last byte. A check that compared only
// sizes or the start of the file would accept it.
std::string bad_driver()
{
    // Copied, because packaged_driver returns a reference to one cached string that the other rows
    // use as the good driver.
    std::string d = packaged_driver();
    d.back() ^= 1;
    return d;
}

// Runs each row in its own world and compares everything the run left behind. The checks are
// EXPECTs, so one failing row does not hide the results of the rows after it.
void check_rows(const std::vector<Row> &rows)
{
    for (const Row &r : rows) {
        // Puts the row's name into each failure message below, as the line number alone would be
        // the same for all rows.
        SCOPED_TRACE(r.name);
        // A new world per row keeps logged changes, open handles and injected failures from
        // reaching the next row.
        FakeWorld w;
        r.world(w);
        RunResult got = run_tool(w, r.args);
        EXPECT_EQ(got.out, r.out);
        EXPECT_EQ(got.code, r.code);
        EXPECT_EQ(w.changes, r.changes);
        EXPECT_EQ(got.err, r.err);
        // These three counters are checked on every row, so the failure paths must release the
        // mutex, device lists and files just as the successful ones do.
        EXPECT_EQ(w.open_mutexes, 0) << "the run mutex stayed open";
        EXPECT_EQ(w.open_lists, 0) << "a device list stayed open";
        EXPECT_EQ(w.open_handles, 0) << "a file stayed open";
        // no "No Disk" box may stop the tool: the mode is set once, before anything else
        EXPECT_EQ(w.error_modes, std::vector<UINT>{SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX});
        EXPECT_TRUE(w.error_mode_first) << "the error mode was set after the tool had begun";
    }
}

}  // namespace

// Covers what is decided before a command does its work: the command word, its arguments, the run
// mutex and the Windows version. None of these refusals may change anything, even where the bridge
// is installed.
TEST(SetupFlow, CommandLineAndRunGuard)
{
    // Command words are case-sensitive, so INSTALL is unknown and gets the usage text. The
    // --lab-test flag must be the exact last word. A mutex that cannot be created counts as a run
    // in progress, and a version that cannot be read counts as the wrong one: in doubt the tool
    // stops. Version 5.2 is refused as well as 6.1, so both the major and the minor number matter.
    check_rows({
        {"no command", {}, nothing, "", 2, {}, kUsage},
        {"command in capitals", {L"INSTALL", kInf, L"--lab-test"}, clean_xp, "", 2, {}, kUsage},
        {"unknown command", {L"repair"}, clean_xp, "", 2, {}, kUsage},
        {"status with one more argument", {L"status", L"x"}, clean_xp, failed("arguments", 87), 1, {}},
        {"remove without --lab-test", {L"remove"}, installed_xp, failed("arguments", 87), 1, {}},
        {"remove with another last word", {L"remove", L"--lab"}, installed_xp, failed("arguments", 87), 1, {}},
        {"install without --lab-test", {L"install", kInf}, clean_xp, failed("arguments", 87), 1, {}},
        {"cleanup with the flag in the wrong place", {L"cleanup", L"--lab-test", L"oem7.inf"}, clean_xp,
         failed("arguments", 87), 1, {}},
        {"another run holds the mutex", {L"status"}, [](FakeWorld &w) { w.mutex_exists = true; },
         failed("setup_in_progress", 170), 1, {}},
        {"the mutex cannot be made", {L"remove", L"--lab-test"}, fails(installed_xp, "CreateMutexW", 5),
         failed("setup_in_progress", 170), 1, {}},
        {"install on Windows 7", {L"install", kInf, L"--lab-test"},
         with(clean_xp, [](FakeWorld &w) { w.major = 6; w.minor = 1; }), failed("requires_xp_x86", 1150), 1, {}},
        {"cleanup on Windows 2003", {L"cleanup", L"oem7.inf", L"--lab-test"},
         with(removed_before_restart_xp, [](FakeWorld &w) { w.minor = 2; }), failed("requires_xp_x86", 1150), 1, {}},
        {"the version cannot be read", {L"remove", L"--lab-test"}, fails(installed_xp, "GetVersionExW", 5),
         failed("requires_xp_x86", 1150), 1, {}},
        {"the device list cannot be made", {L"status"}, fails(clean_xp, "SetupDiGetClassDevsW", 8),
         failed("enumerate", 8), 1, {}},
    });
    // Rows do not compare the mutex name, so it gets a run of its own.
    FakeWorld w;
    clean_xp(w);
    run_tool(w, {L"status"});
    // The Global prefix makes the name common to all logon sessions. hold_setup_mutex.cpp creates
    // a mutex of the same name to imitate a run in progress, so the two must change together.
    EXPECT_EQ(w.mutex_name, L"Global\\QuorvestiXpAudioSetup");
}

// Status only reports: it succeeds on other Windows versions too, and a device problem or an
// unavailable cfgmgr32 still gives exit code 0.
TEST(SetupFlow, Status)
{
    // The problem row replaces the default flags with 0x1000, printed as 4096. When cfgmgr32 or
    // its export is missing, the node is still counted and only the state query is reported as
    // failed, with flags and problem at 0.
    check_rows({
        {"nothing installed", {L"status"}, clean_xp, kNoBridgeStatus, 0, {}},
        {"on Windows 7 too", {L"status"}, with(clean_xp, [](FakeWorld &w) { w.major = 6; }), kNoBridgeStatus, 0, {}},
        {"the installed bridge", {L"status"}, installed_xp,
         "owned_instances=1 cm_result=0 devnode_flags=25174026 problem=0\n", 0, {}},
        {"a problem node", {L"status"},
         with(installed_xp, [](FakeWorld &w) { w.nodes[0].status_flags = 0x1000; w.nodes[0].problem = 28; }),
         "owned_instances=1 cm_result=0 devnode_flags=4096 problem=28\n", 0, {}},
        {"cfgmgr32 does not load", {L"status"}, fails(installed_xp, "LoadLibraryW", 126),
         "owned_instances=1 cm_result=19 devnode_flags=0 problem=0\n", 0, {}},
        {"cfgmgr32 lacks the export", {L"status"}, fails(installed_xp, "GetProcAddress", 127),
         "owned_instances=1 cm_result=19 devnode_flags=0 problem=0\n", 0, {}},
        {"a node without driver counts as the bridge's", {L"status"},
         with(clean_xp, [](FakeWorld &w) { w.nodes.push_back(bridge_node(L"ROOT\\MEDIA\\0003")); }),
         "owned_instances=1 cm_result=0 devnode_flags=25174026 problem=0\n", 0, {}},
        {"nodes without hardware ids are skipped", {L"status"},
         with(clean_xp, [](FakeWorld &w) {
             // The property is absent here, which differs from a present but empty list. Such
             // nodes must be passed over without ending the search, or one of them would block
             // every command.
             FakeNode n = foreign_node(L"ROOT\\LEGACY_X\\0000", {});
             n.has_hardware_ids = false;
             w.nodes.push_back(n);
         }),
         kNoBridgeStatus, 0, {}},
    });
}

// The search has three outcomes for a node: it is the bridge's, it is foreign and skipped, or it
// is doubtful and ends the run. A node that carries the bridge id but does not fit in every
// respect is doubtful, so the tool neither claims it nor reports that no bridge exists.
TEST(SetupFlow, OwnedNodeSearchFailsClosed)
{
    // Puts one node into an otherwise clean world. The node is captured by copy, so later edits to
    // the local variables do not reach rows already built.
    auto add = [](FakeNode n) { return with(clean_xp, [n](FakeWorld &w) { w.nodes.push_back(n); }); };
    // The id matches without regard to case, so this node is noticed; its class then makes it a
    // mismatch instead of a foreign device.
    FakeNode lower_other_class = foreign_node(L"ROOT\\SYSTEM\\0001", {L"root\\quorvesti_system_audio"});
    // The bridge id comes first but is not alone. Looking at the first string only would accept
    // this node.
    FakeNode second_id = bridge_node(L"ROOT\\MEDIA\\0001");
    second_id.hardware_ids = multi_sz({L"ROOT\\QUORVESTI_SYSTEM_AUDIO", L"ROOT\\OTHER"});
    // Here the bridge id comes second, so looking at the first string only would skip the node as
    // foreign.
    FakeNode second_place = bridge_node(L"ROOT\\MEDIA\\0001");
    second_place.hardware_ids = multi_sz({L"ROOT\\OTHER", L"ROOT\\QUORVESTI_SYSTEM_AUDIO"});
    FakeNode other_service = bridge_node(L"ROOT\\MEDIA\\0001");
    other_service.has_service = true;
    other_service.service = wide_sz(L"usbaudio");
    // Copied from other_service to keep has_service set; the name itself is then replaced by the
    // right one.
    FakeNode service_no_nul = other_service;
    service_no_nul.service = wide_sz(L"QuorvestiSystemAudio");
    // Two bytes are one wide character, the closing NUL. The letters that remain are correct, so
    // the row shows that an unterminated value is refused and not compared by its letters alone.
    service_no_nul.service.resize(service_no_nul.service.size() - 2);
    FakeNode not_multi = bridge_node(L"ROOT\\MEDIA\\0001");
    // The bytes stay those of a valid list and only the registry type is wrong.
    not_multi.hardware_ids_type = REG_SZ;
    FakeNode odd = bridge_node(L"ROOT\\MEDIA\\0001");
    // One extra byte makes a size that is not a whole number of 2-byte characters.
    odd.hardware_ids.push_back(0);
    FakeNode long_foreign = foreign_node(L"PCI\\VEN_1234\\0000", {});
    std::vector<std::wstring> many;
    // Each id has 42 characters, then one or two digits and a NUL. Ten ids of 44 and fifty of 45
    // make 2,690 characters, or 5,380 bytes before the final NUL, well over the first read.
    for (int i = 0; i < 60; ++i) many.push_back(L"PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_" + std::to_wstring(i));
    long_foreign.hardware_ids = multi_sz(many);  // about 5 KB
    FakeNode huge = long_foreign;
    // The size is even, so the list is refused for its length and not as an odd size. The bound
    // lies somewhere between the 5 KB list, which is accepted, and these 70,000 bytes.
    huge.hardware_ids.resize(70000, 0);
    // The letters spell the bridge id, yet the expected result is the ordinary no-bridge status: a
    // string that does not end inside its size is not taken as an id.
    FakeNode unterminated = foreign_node(L"ROOT\\X\\0000", {});
    unterminated.hardware_ids = wide_sz(L"ROOT\\QUORVESTI_SYSTEM_AUDIO");
    unterminated.hardware_ids.resize(unterminated.hardware_ids.size() - 2);  // no NUL inside the size
    FakeNode long_bridge_too = long_foreign;
    // Added after long_foreign and huge were built, so those two stay foreign. The id ends up
    // last, more than 5,000 bytes into the list, where only the second, full-size read can see it.
    many.push_back(L"ROOT\\QUORVESTI_SYSTEM_AUDIO");
    long_bridge_too.hardware_ids = multi_sz(many);

    // Most rows use status, which shows the search alone. The remove and install rows show that
    // these commands stop at the same point, before they change anything. Errors while reading a
    // property or enumerating are passed on with their own code and not treated as the end of the
    // list.
    check_rows({
        {"the bridge id in lower case on a node of another class", {L"status"}, add(lower_other_class),
         failed("identity", 1307), 1, {}},
        {"the bridge id with a second id", {L"status"}, add(second_id), failed("identity", 1307), 1, {}},
        {"the bridge id as the second id", {L"status"}, add(second_place), failed("identity", 1307), 1, {}},
        {"another service", {L"status"}, add(other_service), failed("identity", 1307), 1, {}},
        {"a service name without its NUL", {L"status"}, add(service_no_nul), failed("identity", 1307), 1, {}},
        {"hardware ids of the wrong type", {L"status"}, add(not_multi), failed("identity", 13), 1, {}},
        {"hardware ids of an odd size", {L"status"}, add(odd), failed("identity", 13), 1, {}},
        {"two bridge nodes", {L"status"},
         with(installed_xp, [](FakeWorld &w) { w.nodes.push_back(bridge_node(L"ROOT\\MEDIA\\0001")); }),
         failed("identity", 52), 1, {}},
        {"two bridge nodes stop a remove too", {L"remove", L"--lab-test"},
         with(installed_xp, [](FakeWorld &w) { w.nodes.push_back(bridge_node(L"ROOT\\MEDIA\\0001")); }),
         failed("identity", 52), 1, {}},
        {"hardware ids unreadable", {L"status"}, fails(installed_xp, "GetProperty:hardware", 5),
         failed("identity", 5), 1, {}},
        {"service unreadable", {L"status"}, fails(installed_xp, "GetProperty:service", 1450),
         failed("identity", 1450), 1, {}},
        {"enumeration breaks off", {L"status"}, fails(installed_xp, "SetupDiEnumDeviceInfo", 6),
         failed("identity", 6), 1, {}},
        // Longer than the first 2,048-byte read: read again at the size asked for.
        {"a long foreign hardware-id list", {L"status"}, add(long_foreign), kNoBridgeStatus, 0, {}},
        {"a long list that names the bridge among others", {L"install", kInf, L"--lab-test"},
         add(long_bridge_too), failed("identity", 1307), 1, {}},
        {"a list beyond the bound", {L"status"}, add(huge), failed("identity", 122), 1, {}},
        {"a string without terminator", {L"status"}, add(unterminated), kNoBridgeStatus, 0, {}},
    });
}

// The rows follow the order of an install: package identity, terms, node creation, marker, driver
// install and readback. Nothing is changed until the terms are accepted, so every row that fails
// before that expects an empty change list.
TEST(SetupFlow, Install)
{
    // Makes a world whose INF is the embedded text with one edit, so the edit is the only possible
    // reason for a refusal.
    auto edited_inf = [](std::function<void(std::string &)> edit) {
        return with(clean_xp, [edit](FakeWorld &w) {
            std::string inf = embedded_inf();
            edit(inf);
            w.add_file(L"C:\\bridge\\qvaudio.inf", inf);
        });
    };
    // Turns each line feed into a carriage return and line feed, as a text-mode copy might: "a\nb"
    // becomes "a\r\nb". The INF still reads the same, but the comparison is byte for byte.
    auto crlf = [](std::string &s) {
        std::string out;
        for (char c : s) {
            if (c == '\n') out += '\r';
            out += c;
        }
        s = out;
    };
    // Once a new node is registered, any later failure removes it again and prints a rollback line
    // before the error. Failures up to registration need no removal, and a node that existed
    // before is left in place. The rollback's own failure does not replace the original error. A
    // failed readback keeps exit code 0, because the driver is already installed. The long path is
    // 3 + 257 = 260 characters, which leaves no room for a NUL in a MAX_PATH buffer.
    check_rows({
        {"fresh install", {L"install", kInf, L"--lab-test"}, clean_xp, kInstalled, 0,
         plus(kNewNode, {"install driver oem7.inf"})},
        {"relative INF path", {L"install", L"qvaudio.inf", L"--lab-test"}, clean_xp, kInstalled, 0,
         plus(kNewNode, {"install driver oem7.inf"})},
        {"Windows asks for a restart", {L"install", kInf, L"--lab-test"},
         with(clean_xp, [](FakeWorld &w) { w.install_asks_reboot = TRUE; }),
         "stage=install result=completed reboot_required=1\n"
         "readback_instances=1 cm_result=0 devnode_flags=25174026 problem=0 oem_inf=oem7.inf\n",
         3010, plus(kNewNode, {"install driver oem7.inf"})},
        {"the existing node is reused", {L"install", kInf, L"--lab-test"}, installed_xp, kInstalled, 0,
         {"install driver oem7.inf"}},
        {"readback listing fails", {L"install", kInf, L"--lab-test"},
         fails(clean_xp, "SetupDiGetClassDevsW", 8, 1),
         "stage=install result=completed reboot_required=0\nreadback=failed win32_error=8\n", 0,
         plus(kNewNode, {"install driver oem7.inf"})},
        {"INF differs by one byte", {L"install", kInf, L"--lab-test"},
         edited_inf([](std::string &s) { s[10] ^= 0x20; }), failed("package_identity", 13), 1, {}},
        {"INF with carriage returns", {L"install", kInf, L"--lab-test"}, edited_inf(crlf),
         failed("package_identity", 13), 1, {}},
        {"INF with one byte more", {L"install", kInf, L"--lab-test"}, edited_inf([](std::string &s) { s += '\n'; }),
         failed("package_identity", 13), 1, {}},
        {"INF one byte short", {L"install", kInf, L"--lab-test"}, edited_inf([](std::string &s) { s.pop_back(); }),
         failed("package_identity", 13), 1, {}},
        {"no INF there", {L"install", L"C:\\elsewhere\\qvaudio.inf", L"--lab-test"}, clean_xp,
         failed("package_identity", 13), 1, {}},
        {"INF path of 260 characters", {L"install", L"C:\\" + std::wstring(257, L'a'), L"--lab-test"}, clean_xp,
         failed("package_identity", 13), 1, {}},
        {"the setup API does not open it", {L"install", kInf, L"--lab-test"},
         fails(clean_xp, "SetupOpenInfFileW", 2), failed("package_identity", 13), 1, {}},
        {"the INF class cannot be read", {L"install", kInf, L"--lab-test"},
         fails(clean_xp, "SetupDiGetINFClassW", 2), failed("package_identity", 13), 1, {}},
        {"a field cannot be read", {L"install", kInf, L"--lab-test"}, fails(clean_xp, "SetupGetStringFieldW", 13, 4),
         failed("package_identity", 13), 1, {}},
        // Windows would copy this file into the kernel: it is checked before the terms are shown.
        {"driver beside the INF differs in its last byte", {L"install", kInf, L"--lab-test"},
         with(clean_xp, [](FakeWorld &w) { w.add_file(L"C:\\bridge\\qvaudio.sys", bad_driver()); }),
         failed("package_identity", 13), 1, {}},
        {"driver beside the INF is longer", {L"install", kInf, L"--lab-test"},
         with(clean_xp, [](FakeWorld &w) { w.add_file(L"C:\\bridge\\qvaudio.sys", packaged_driver() + "x"); }),
         failed("package_identity", 13), 1, {}},
        {"no driver beside the INF", {L"install", kInf, L"--lab-test"},
         with(clean_xp, [](FakeWorld &w) { w.files.erase(L"c:\\bridge\\qvaudio.sys"); }),
         failed("package_identity", 13), 1, {}},
        {"terms declined", {L"install", kInf, L"--lab-test"},
         with(clean_xp, [](FakeWorld &w) { w.terms = TermsAnswer::decline; }), failed("cancelled", 1223), 1, {}},
        {"terms window closed", {L"install", kInf, L"--lab-test"},
         with(clean_xp, [](FakeWorld &w) { w.terms = TermsAnswer::close; }), failed("cancelled", 1223), 1, {}},
        {"terms text could not be shown", {L"install", kInf, L"--lab-test"}, fails(clean_xp, "SetDlgItemTextW", 8),
         failed("cancelled", 1223), 1, {}},
        {"the dialog fails", {L"install", kInf, L"--lab-test"}, fails(clean_xp, "DialogBoxParamW", 1813),
         failed("install_terms_unavailable", 1813), 1, {}},
        {"the terms cannot be converted", {L"install", kInf, L"--lab-test"},
         fails(clean_xp, "MultiByteToWideChar", 1113), failed("install_terms_unavailable", 1113), 1, {}},
        {"the node cannot be created", {L"install", kInf, L"--lab-test"}, fails(clean_xp, "SetupDiCreateDeviceInfoW", 5),
         failed("register", 5), 1, {}},
        {"hardware ids cannot be set", {L"install", kInf, L"--lab-test"},
         fails(clean_xp, "SetupDiSetDeviceRegistryPropertyW", 5), failed("register", 5), 1,
         {"create node ROOT\\MEDIA\\0000"}},
        {"the node cannot be registered", {L"install", kInf, L"--lab-test"}, fails(clean_xp, "DIF_REGISTERDEVICE", 5),
         failed("register", 5), 1, {"create node ROOT\\MEDIA\\0000", "set hardware ids 58 bytes"}},
        {"the hardware key cannot be made", {L"install", kInf, L"--lab-test"},
         fails(clean_xp, "SetupDiCreateDevRegKeyW", 5),
         "new_node_rollback=removed reboot_required=0\n" + failed("pending_ownership", 5), 1,
         {"create node ROOT\\MEDIA\\0000", "set hardware ids 58 bytes", "register node ROOT\\MEDIA\\0000",
          "remove node ROOT\\MEDIA\\0000"}},
        {"the marker cannot be written", {L"install", kInf, L"--lab-test"}, fails(clean_xp, "RegSetValueExW", 1021),
         "new_node_rollback=removed reboot_required=0\n" + failed("pending_ownership", 1021), 1,
         {"create node ROOT\\MEDIA\\0000", "set hardware ids 58 bytes", "register node ROOT\\MEDIA\\0000",
          "create hardware key ROOT\\MEDIA\\0000", "remove node ROOT\\MEDIA\\0000"}},
        {"the driver install fails on a new node", {L"install", kInf, L"--lab-test"},
         fails(clean_xp, "UpdateDriverForPlugAndPlayDevicesW", 0xE0000203),
         "new_node_rollback=removed reboot_required=0\n" + failed("install", 0xE0000203), 1,
         plus(kNewNode, {"remove node ROOT\\MEDIA\\0000"})},
        {"rollback that fails", {L"install", kInf, L"--lab-test"},
         with(fails(clean_xp, "UpdateDriverForPlugAndPlayDevicesW", 1460), [](FakeWorld &w) { w.fail("DIF_REMOVE", 5); }),
         "new_node_rollback=failed reboot_required=0\n" + failed("install", 1460), 1, kNewNode},
        {"the driver install fails on the existing node", {L"install", kInf, L"--lab-test"},
         fails(installed_xp, "UpdateDriverForPlugAndPlayDevicesW", 1460), failed("install", 1460), 1, {}},
    });
}

// Looks at the nodes themselves after a failed and a successful install, where the rows of the
// Install test compare only the log of changes.
TEST(SetupFlow, InstallLeavesNoNodeBehindWhenTheDriverFails)
{
    FakeWorld w;
    clean_xp(w);
    w.fail("UpdateDriverForPlugAndPlayDevicesW", 1460);
    run_tool(w, {L"install", kInf, L"--lab-test"});
    // Counts nodes, not log entries: the node made during this run must be gone, or a retry would
    // start from a half-installed device.
    EXPECT_EQ(w.live_nodes(), 0u);
    FakeWorld ok;
    clean_xp(ok);
    run_tool(ok, {L"install", kInf, L"--lab-test"});
    // ASSERT, because the lines below make sense only if there is exactly one node to inspect.
    ASSERT_EQ(ok.live_nodes(), 1u);
    const FakeNode *n = ok.node(L"ROOT\\MEDIA\\0000");
    ASSERT_NE(n, nullptr);
    // Exactly one id: the node search refuses a node that lists the bridge id together with
    // others.
    EXPECT_EQ(n->hardware_ids, multi_sz({L"ROOT\\QUORVESTI_SYSTEM_AUDIO"}));
    EXPECT_EQ(n->marker_type, (DWORD)REG_DWORD);
    // The bytes of a DWORD of 1 in little-endian order. Remove relies on this type and value when
    // a node has no driver to identify it by.
    EXPECT_EQ(n->marker, (std::vector<BYTE>{1, 0, 0, 0}));  // the marker stays after the install
}

// Remove takes one of three paths: no node, a node with the bridge's package, or a driverless node
// that carries this tool's marker. A node that fits none of them is left alone.
TEST(SetupFlow, Remove)
{
    // The state an interrupted install leaves: the node is registered and marked, but no driver
    // key, service, OEM INF or installed driver file exists. Only the marker shows whose node it
    // is.
    auto driverless = [](FakeWorld &w) {
        clean_xp(w);
        FakeNode n = bridge_node(L"ROOT\\MEDIA\\0000");
        n.hardware_key = true;
        n.has_marker = true;
        n.marker = {1, 0, 0, 0};
        w.nodes.push_back(n);
    };
    // Without a node, remnants are reported and not deleted, since no OEM INF name is known. When
    // Windows wants a restart, the clean-up is put off and the package name is printed for the
    // later cleanup command, with exit code 3010. Unreadable install parameters count as a restart
    // because the files may still be in use. If the clean-up fails after the node went, the exit
    // code is 1 and the package name is printed as well.
    check_rows({
        {"nothing installed", {L"remove", L"--lab-test"}, clean_xp, "stage=remove result=already_absent\n", 0, {}},
        {"nothing installed but a driver file", {L"remove", L"--lab-test"},
         with(clean_xp, [](FakeWorld &w) { w.add_file(L"C:\\WINDOWS\\System32\\drivers\\qvaudio.sys", "x"); }),
         failed("cleanup_requires_oem_inf", 1307), 1, {}},
        {"nothing installed but a stopped service", {L"remove", L"--lab-test"},
         with(clean_xp, [](FakeWorld &w) { w.service.exists = true; }), failed("cleanup_service", 170), 1, {}},
        {"the installed bridge", {L"remove", L"--lab-test"}, installed_xp,
         "stage=remove result=completed reboot_required=0\n", 0, plus({"remove node ROOT\\MEDIA\\0000"}, kCleanup)},
        {"Windows wants a restart", {L"remove", L"--lab-test"},
         with(installed_xp, [](FakeWorld &w) { w.nodes[0].reboot_on_remove = true; }),
         "stage=remove result=reboot_required retained_package=oem7.inf\n", 3010, {"remove node ROOT\\MEDIA\\0000"}},
        {"install parameters unreadable count as a restart", {L"remove", L"--lab-test"},
         fails(installed_xp, "SetupDiGetDeviceInstallParamsW", 5),
         "stage=remove result=reboot_required retained_package=oem7.inf\n", 3010, {"remove node ROOT\\MEDIA\\0000"}},
        {"the clean-up fails after the node went", {L"remove", L"--lab-test"},
         fails(installed_xp, "DeleteFileW", 32),
         failed("cleanup_driver_file", 32) + "stage=remove result=cleanup_pending retained_package=oem7.inf\n", 1,
         {"remove node ROOT\\MEDIA\\0000", "delete service"}},
        {"warning declined", {L"remove", L"--lab-test"},
         with(installed_xp, [](FakeWorld &w) { w.message_box_answer = IDCANCEL; }), failed("cancelled", 1223), 1, {}},
        {"the node cannot be removed", {L"remove", L"--lab-test"}, fails(installed_xp, "DIF_REMOVE", 5),
         failed("remove", 5), 1, {}},
        {"removal parameters refused", {L"remove", L"--lab-test"},
         fails(installed_xp, "SetupDiSetClassInstallParamsW", 87), failed("remove", 87), 1, {}},
        {"a driverless node of this tool", {L"remove", L"--lab-test"}, driverless,
         "stage=remove_unbound result=completed reboot_required=0\n", 0, {"remove node ROOT\\MEDIA\\0000"}},
        {"a driverless node that wants a restart", {L"remove", L"--lab-test"},
         with(driverless, [](FakeWorld &w) { w.nodes[0].reboot_on_remove = true; }),
         "stage=remove_unbound result=completed reboot_required=1\n", 3010, {"remove node ROOT\\MEDIA\\0000"}},
        {"a driverless node that cannot be removed", {L"remove", L"--lab-test"}, fails(driverless, "DIF_REMOVE", 5),
         failed("remove_unbound", 5), 1, {}},
        {"a driverless node without the marker", {L"remove", L"--lab-test"},
         with(driverless, [](FakeWorld &w) { w.nodes[0].has_marker = false; }),
         failed("installed_package_identity", 1307), 1, {}},
        {"a marker of the wrong type", {L"remove", L"--lab-test"},
         with(driverless, [](FakeWorld &w) { w.nodes[0].marker_type = REG_BINARY; }),
         failed("installed_package_identity", 1307), 1, {}},
        {"a marker of 0", {L"remove", L"--lab-test"},
         with(driverless, [](FakeWorld &w) { w.nodes[0].marker = {0, 0, 0, 0}; }),
         failed("installed_package_identity", 1307), 1, {}},
        {"a node whose package is not the bridge's", {L"remove", L"--lab-test"},
         with(installed_xp, [](FakeWorld &w) { w.add_file(L"C:\\WINDOWS\\inf\\oem7.inf", "[Version]\n"); }),
         failed("installed_package_identity", 1307), 1, {}},
        {"a node whose InfPath is not an OEM name", {L"remove", L"--lab-test"},
         with(installed_xp, [](FakeWorld &w) { w.nodes[0].inf_path = wide_sz(L"wdmaudio.inf"); }),
         failed("installed_package_identity", 1307), 1, {}},
        {"a node whose InfPath lacks its NUL", {L"remove", L"--lab-test"},
         with(installed_xp, [](FakeWorld &w) { w.nodes[0].inf_path.resize(w.nodes[0].inf_path.size() - 2); }),
         failed("installed_package_identity", 1307), 1, {}},
    });
}

// Cleanup finishes what a remove left for after the restart. It needs the node to be gone, and it
// checks the INF, the driver file and the service before the first deletion, so a failed check
// leaves all three in place.
TEST(SetupFlow, Cleanup)
{
    // Shared by most rows, which differ only in their world. The name must be that of the INF
    // installed_xp puts in the Windows inf folder.
    const std::vector<std::wstring> args = {L"cleanup", L"oem7.inf", L"--lab-test"};
    // The last column shows how far each run got: a service whose deletion stays pending stops it
    // before the driver file, and a file that cannot be deleted stops it before the INF. Three
    // spellings of the service's binary path are accepted, in any case. The two rows with skip at
    // 1 let the first call work, so the failure falls inside the clean-up. A driver file or
    // service that differs from the bridge's is refused, but a missing service is simply passed
    // over.
    check_rows({
        {"after a remove that needed a restart", args, removed_before_restart_xp, "stage=cleanup result=completed\n",
         0, kCleanup},
        {"the name in other case", {L"cleanup", L"OEM7.INF", L"--lab-test"}, removed_before_restart_xp,
         "stage=cleanup result=completed\n", 0,
         {"delete service", "delete file C:\\WINDOWS\\System32\\drivers\\qvaudio.sys", "uninstall OEM7.INF"}},
        {"while the node exists", args, installed_xp, failed("device_still_installed", 170), 1, {}},
        {"warning declined", args, with(removed_before_restart_xp, [](FakeWorld &w) { w.message_box_answer = IDNO; }),
         failed("cancelled", 1223), 1, {}},
        {"not an OEM name", {L"cleanup", L"oem.inf", L"--lab-test"}, removed_before_restart_xp,
         failed("package_identity", 1307), 1, {}},
        {"an OEM INF that is not the bridge's", args,
         with(removed_before_restart_xp, [](FakeWorld &w) { w.add_file(L"C:\\WINDOWS\\inf\\oem7.inf", "x"); }),
         failed("package_identity", 1307), 1, {}},
        {"the installed driver differs in its last byte", args,
         with(removed_before_restart_xp,
              [](FakeWorld &w) { w.add_file(L"C:\\WINDOWS\\System32\\drivers\\qvaudio.sys", bad_driver()); }),
         failed("cleanup_driver_identity", 1307), 1, {}},
        {"the packaged driver beside the tool is not the one it was built with", args,
         with(removed_before_restart_xp, [](FakeWorld &w) {
             // Both copies get the same wrong bytes, so comparing them with each other would find
             // no difference. The row passes only if the driver is also held against the one the
             // tool was built with.
             w.add_file(L"C:\\bridge\\qvaudio.sys", bad_driver());
             w.add_file(L"C:\\WINDOWS\\System32\\drivers\\qvaudio.sys", bad_driver());
         }),
         failed("cleanup_driver_identity", 1307), 1, {}},
        {"no INF beside the tool", args,
         with(removed_before_restart_xp, [](FakeWorld &w) { w.files.erase(L"c:\\bridge\\qvaudio.inf"); }),
         failed("cleanup_driver_identity", 1307), 1, {}},
        {"the tool's own path is too long", args,
         with(removed_before_restart_xp, [](FakeWorld &w) { w.module_path = L"C:\\" + std::wstring(300, L'p'); }),
         failed("cleanup_driver_identity", 123), 1, {}},
        {"the driver path is a folder", args,
         with(removed_before_restart_xp, [](FakeWorld &w) {
             // Only the attribute tells this from an empty file. A folder at the driver's path
             // must not be treated as a missing file.
             w.add_file(L"C:\\WINDOWS\\System32\\drivers\\qvaudio.sys", "", FILE_ATTRIBUTE_DIRECTORY);
         }),
         failed("cleanup_driver_identity", 1307), 1, {}},
        {"the driver file cannot be probed", args, fails(removed_before_restart_xp, "GetFileAttributesW", 5),
         failed("cleanup_driver_identity", 5), 1, {}},
        {"a service with another binary", args,
         with(removed_before_restart_xp, [](FakeWorld &w) { w.service.binary = L"System32\\drivers\\other.sys"; }),
         failed("cleanup_service", 1307), 1, {}},
        {"a service of another type", args,
         with(removed_before_restart_xp, [](FakeWorld &w) { w.service.type = SERVICE_WIN32_OWN_PROCESS; }),
         failed("cleanup_service", 1307), 1, {}},
        {"the service under its full binary path", args,
         with(removed_before_restart_xp,
              [](FakeWorld &w) { w.service.binary = L"C:\\windows\\system32\\DRIVERS\\qvaudio.sys"; }),
         "stage=cleanup result=completed\n", 0, kCleanup},
        {"the service under \\SystemRoot", args,
         with(removed_before_restart_xp,
              [](FakeWorld &w) { w.service.binary = L"\\SystemRoot\\System32\\drivers\\qvaudio.sys"; }),
         "stage=cleanup result=completed\n", 0, kCleanup},
        {"a running service", args, with(removed_before_restart_xp, [](FakeWorld &w) { w.service.state = SERVICE_RUNNING; }),
         failed("cleanup_service", 170), 1, {}},
        {"deletion stays pending", args,
         with(removed_before_restart_xp, [](FakeWorld &w) { w.service.deletion_stays_pending = true; }),
         failed("cleanup_service", 170), 1, {"delete service"}},
        {"the service manager refuses", args, fails(removed_before_restart_xp, "OpenSCManagerW", 5),
         failed("cleanup_service", 5), 1, {}},
        {"no service left", args, with(removed_before_restart_xp, [](FakeWorld &w) { w.service.exists = false; }),
         "stage=cleanup result=completed\n", 0,
         {"delete file C:\\WINDOWS\\System32\\drivers\\qvaudio.sys", "uninstall oem7.inf"}},
        {"the driver file cannot be deleted", args, fails(removed_before_restart_xp, "DeleteFileW", 5),
         failed("cleanup_driver_file", 5), 1, {"delete service"}},
        {"the OEM INF cannot be uninstalled", args, fails(removed_before_restart_xp, "SetupUninstallOEMInfW", 5),
         failed("cleanup_package", 5), 1, {"delete service", "delete file C:\\WINDOWS\\System32\\drivers\\qvaudio.sys"}},
        {"the Windows folder cannot be read", args, fails(removed_before_restart_xp, "GetWindowsDirectoryW", 5, 1),
         failed("cleanup_path", 123), 1, {}},
        {"a listing that fails inside the clean-up", args, fails(removed_before_restart_xp, "SetupDiGetClassDevsW", 8, 1),
         failed("cleanup_enumerate", 8), 1, {}},
    });
}

// Checks the exact texts, buttons and order of the two questions put to the user, which the row
// tests do not compare.
TEST(SetupFlow, WarningAndTermsAreTheToolsOwn)
{
    FakeWorld w;
    installed_xp(w);
    // Cancelling ends the run at the warning; its text and flags are recorded all the same.
    w.message_box_answer = IDCANCEL;
    run_tool(w, {L"remove", L"--lab-test"});
    EXPECT_EQ(w.message_box_caption, L"Quorvesti audio bridge test");
    EXPECT_EQ(w.message_box_text,
              L"This is an experimental Quorvesti audio driver. Use only on a test system with a verified full "
              L"recovery image and console access. Close audio applications first. The installer will not change "
              L"default sound devices, driver-signing policy, or restart Windows. Continue?");
    // The second button, Cancel, is the default, so pressing Enter without reading does not start
    // the removal.
    EXPECT_EQ(w.message_box_flags, (UINT)(MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2));

    // A separate world for the terms dialog. Declining is enough, because the dialog has been
    // filled by then.
    FakeWorld t;
    clean_xp(t);
    t.terms = TermsAnswer::decline;
    run_tool(t, {L"install", kInf, L"--lab-test"});
    EXPECT_TRUE(t.terms_shown);
    EXPECT_EQ(t.dialog_caption, L"Quorvesti Windows XP 音频桥");
    EXPECT_EQ(t.dialog_items[1001], L"关闭播放器和音频应用后，阅读以下条款。");
    EXPECT_EQ(t.dialog_items[IDOK], L"同意并安装");
    EXPECT_EQ(t.dialog_items[IDCANCEL], L"取消");
    // Item 1002 holds the terms. If it had not been set, the map would supply an empty string and
    // the counts below would fail.
    const std::wstring &terms = t.dialog_items[1002];
    // Every line feed of the terms now follows a carriage return, as an edit control wants.
    size_t line_feeds = 0;
    for (size_t i = 0; i < terms.size(); ++i) {
        if (terms[i] == L'\n') {
            ++line_feeds;
            // Must stop the test here, because the next line reads the character before this one.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(terms[i - 1], L'\r');
        }
    }
    EXPECT_EQ(line_feeds, 12u);
    // The 776 characters of the source text plus one carriage return for each of the 12 line
    // feeds, 788 in all. A higher count would mean that carriage returns were added twice.
    EXPECT_EQ(terms.size(), 776u + 12u);
    EXPECT_EQ(terms.compare(0, 9, L"Quorvesti"), 0);

    // One added space is enough to make the package foreign, and the terms must then stay hidden.
    FakeWorld bad;
    clean_xp(bad);
    bad.add_file(L"C:\\bridge\\qvaudio.inf", embedded_inf() + " ");
    run_tool(bad, {L"install", kInf, L"--lab-test"});
    EXPECT_FALSE(bad.terms_shown);  // nothing is asked of the user for a package that is not ours
}

// Pins the size of the embedded terms, so that a lost line or a damaged encoding shows up even
// when the text still compiles. The dialog test above relies on the same two counts, 776 and 12.
TEST(SetupFlow, TermsTextIsTheTwelveLinesItIsMadeOf)
{
    std::string text = SetupTermsText;
    // Counted in UTF-8 bytes, which is about twice the number of characters because many of them
    // take more than one byte.
    EXPECT_EQ(text.size(), 1581u);
    // Calls the real Windows function, not the fake table. With no output buffer it returns the
    // size needed, and a length of -1 includes the NUL. Invalid UTF-8 gives 0 because of the flag,
    // so the check below also proves that the encoding is valid.
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
    EXPECT_EQ(units, 777);  // 776 characters and the NUL
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
    // Together with the count above, this means twelve complete lines with no unfinished one after
    // them.
    EXPECT_EQ(text.back(), '\n');
}
