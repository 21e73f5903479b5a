// The sound-recovery record: its layout, refusals, no overwrite, unreadable records kept, and a
// start after a crash mid-sharing: the record read back names the saved speakers, and a restore
// removes it only once the speakers are back and Windows no longer plays to the bridge (the
// devices through the recognition stand-in).
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "share/audio_recovery.h"
#include "share/audio_worker.h"
#include "share/sound_settings.h"
#include "tests/share/fake_recognition.h"

namespace {

class Recovery : public ::testing::Test {
protected:
    wchar_t folder[MAX_PATH];
    std::wstring record;
    void SetUp() override
    {
        FakeRecognition::install();
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // GetTempPathW returns a path that already ends in a backslash, so the format has none
        // between the two parts.
        _snwprintf(folder, MAX_PATH, L"%lsqv-recovery-%lu", temp, GetTickCount());
        CreateDirectoryW(folder, NULL);
        record = std::wstring(folder) + L"\\realtime-audio-recovery.dat";
    }
    void TearDown() override
    {
        audio_recognition_set_ops(nullptr);
        // RemoveDirectoryW succeeds only on an empty folder, so the files go first. files() has
        // finished its listing and closed its handle before the first delete, and it returns bare
        // names, hence the folder prefix.
        for (const std::wstring &name : files()) DeleteFileW((std::wstring(folder) + L"\\" + name).c_str());
        RemoveDirectoryW(folder);
    }
    // An empty result means either an empty folder or one that could not be listed. The "." and
    // ".." entries are left out, so empty() really means no file is left, temporary files
    // included.
    std::vector<std::wstring> files()
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((std::wstring(folder) + L"\\*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return names;
        do {
            if (wcscmp(data.cFileName, L".") && wcscmp(data.cFileName, L"..")) names.push_back(data.cFileName);
        } while (FindNextFileW(find, &data));
        FindClose(find);
        return names;
    }
    // A missing record gives an empty string, just as a zero-length file would.
    std::string bytes()
    {
        std::string out;
        FILE *f = _wfopen(record.c_str(), L"rb");
        if (!f) return out;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) out.append(chunk, n);
        fclose(f);
        return out;
    }
    // Mode "wb" cuts the file to nothing first, so a shorter record leaves no tail of a longer one
    // behind. The ASSERT returns only from put(), not from the test that called it.
    void put(const std::string &data)
    {
        FILE *f = _wfopen(record.c_str(), L"wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    static AudioSelection bridge_share()
    {
        std::vector<DeviceEntry> in = audio_enumerate_devices(1), out = audio_enumerate_devices(0);
        AudioSelection s;
        audio_selection_reset(&s);
        EXPECT_EQ(in.size(), 1u);
        EXPECT_EQ(out.size(), 1u);
        if (in.empty() || out.empty()) return s;
        s.mode = 2;
        s.capture = in[0];
        s.speaker = out[0];
        s.valid = 1;
        return s;
    }
};

TEST_F(Recovery, WrittenOnceReadBackAndCleared)
{
    AudioSelection s = bridge_share();
    ASSERT_TRUE(recovery_record_write(folder, &s));
    std::string b = bytes();
    // The offsets used in these tests add up to this size: the capture path starts at 12 and takes
    // 4,096 two-byte units, the speaker path starts at 12 + 8192 = 8204, and the speaker name at
    // 16460 takes the last 64 bytes.
    ASSERT_EQ(b.size(), 16524u);
    // The length 8 is passed explicitly so that the zero after the tag is compared too.
    EXPECT_EQ(b.substr(0, 8), std::string("QVXPAR1\0", 8));
    // The size field is little-endian and counts the whole record: 16524 is 0x408C, so byte 8 is
    // 0x8C and byte 9 is 0x40.
    EXPECT_EQ((unsigned char)b[8] | ((unsigned char)b[9] << 8), 16524);
    EXPECT_EQ(b[12], (char)s.capture.path[0]);
    AudioSelection back;
    ASSERT_EQ(recovery_record_read(folder, &back), 1);
    EXPECT_EQ(back.mode, 2u);
    // valid was 1 when written but reads back as 0: a record never counts as a confirmed choice,
    // and writing it again unchanged would be refused.
    EXPECT_EQ(back.valid, 0);
    EXPECT_EQ(back.capture.bridge, 1);
    EXPECT_EQ(back.speaker.bridge, 0);
    EXPECT_EQ(std::wstring(back.capture.path), std::wstring(s.capture.path));
    EXPECT_EQ(std::wstring(back.speaker.path), std::wstring(s.speaker.path));
    EXPECT_EQ(std::wstring(back.speaker.identity.product_name), std::wstring(s.speaker.identity.product_name));
    // a second write never replaces the record and leaves no temporary file
    AudioSelection other = s;
    // One flipped bit makes the second selection differ from the first, so unchanged bytes
    // afterwards prove that the refused write did not touch the record.
    other.speaker.path[1] ^= 1;
    EXPECT_FALSE(recovery_record_write(folder, &other));
    EXPECT_EQ(files(), std::vector<std::wstring>{L"realtime-audio-recovery.dat"});
    EXPECT_EQ(bytes(), b);
    EXPECT_TRUE(recovery_record_clear(folder));
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(recovery_record_read(folder, &back), 0);
    EXPECT_TRUE(recovery_record_clear(folder)) << "nothing to clear";
}

// Each row breaks one condition of an otherwise acceptable selection, so a refusal can only come
// from that condition. No file may appear, not even a temporary one.
TEST_F(Recovery, OnlyABridgeRouteIsRecorded)
{
    struct Case {
        const char *name;
        void (*change)(AudioSelection &);
    };
    const Case cases[] = {
        {"loopback", [](AudioSelection &s) { s.mode = 1; }},
        {"not confirmed", [](AudioSelection &s) { s.valid = 0; }},
        {"capture not the bridge", [](AudioSelection &s) { s.capture.bridge = 0; }},
        {"speakers are the bridge", [](AudioSelection &s) { s.speaker.bridge = 1; }},
        {"no capture path", [](AudioSelection &s) { s.capture.path[0] = 0; }},
        {"no speaker path", [](AudioSelection &s) { s.speaker.path[0] = 0; }},
        {"speaker path of 4,096 units", [](AudioSelection &s) {
             // Fills every unit, leaving no room for the terminating zero. The longest path that
             // fits is therefore one unit shorter than the array.
             for (int i = 0; i < AUDIO_PATH_UNITS; ++i) s.speaker.path[i] = L'a';
         }},
    };
    for (const Case &c : cases) {
        // Built anew for each row, so that the changes do not add up.
        AudioSelection s = bridge_share();
        c.change(s);
        EXPECT_FALSE(recovery_record_write(folder, &s)) << c.name;
        EXPECT_TRUE(files().empty()) << c.name;
    }
    EXPECT_FALSE(recovery_record_write(L"C:\\no-such-folder-qv\\x", nullptr));
}

// Each case damages a good record in one place. Reading must answer 2, which differs from 0 for no
// record, and clearing must refuse, so the file is still there byte for byte.
TEST_F(Recovery, UnreadableRecordsStayOnDisk)
{
    AudioSelection s = bridge_share();
    ASSERT_TRUE(recovery_record_write(folder, &s));
    const std::string good = bytes();
    struct Case {
        const char *name;
        std::string data;
    };
    std::vector<Case> cases;
    cases.push_back({"one byte short", good.substr(0, 16523)});
    cases.push_back({"one byte more", good + std::string(1, '\0')});
    std::string c = good;
    c[0] = 'X';
    cases.push_back({"magic", c});
    c = good;
    // Byte 7 is the zero that ends the tag.
    c[7] = '1';
    cases.push_back({"tag", c});
    c = good;
    // Turns the stored size 0x408C into 0x406B, or 16491, while the file keeps its real length.
    c[8] = 0x6B;
    cases.push_back({"size field", c});
    c = good;
    c[12] = c[13] = 0;
    cases.push_back({"empty bridge path", c});
    c = good;
    // 8190 is the low byte of unit 4,095, the last one of the speaker path, so the path no longer
    // ends inside its field.
    c[8204 + 8190] = 'z';
    cases.push_back({"speaker path without its zero", c});
    c = good;
    c[16460 + 62] = 'z';
    cases.push_back({"speaker name without its zero", c});
    for (const Case &k : cases) {
        put(k.data);
        AudioSelection back;
        // A value no record holds, so that the 0 found afterwards shows the read resets its output
        // even when it fails.
        back.mode = 7;
        EXPECT_EQ(recovery_record_read(folder, &back), 2) << k.name;
        EXPECT_EQ(back.mode, 0u) << k.name;
        EXPECT_FALSE(recovery_record_clear(folder)) << k.name;
        EXPECT_EQ(bytes(), k.data) << k.name << ": an unreadable record must stay";
    }
    AudioSelection back;
    EXPECT_EQ(recovery_record_read(L"C:\\no-such-folder-qv", &back), 2) << "only a missing file means no record";
}

// A crash mid-sharing leaves the record; the next start reads it and restores only what it can
// verify: each check that fails keeps the record, and the one that passes removes it.
TEST_F(Recovery, AStartAfterACrashRestoresTheSavedSpeakersAndRemovesTheRecord)
{
    FakeRecognition &fake = FakeRecognition::get();
    {
        // The selection lives only in this block, so everything after it has to come from the
        // file, as after a real restart.
        AudioSelection s = bridge_share();
        ASSERT_TRUE(recovery_record_write(folder, &s));
        // ... the program ends here without its restore
    }
    AudioSelection restore;
    ASSERT_EQ(recovery_record_read(folder, &restore), 1);
    EXPECT_EQ(std::wstring(restore.speaker.path), fake.out.path);

    AudioWorker worker;
    // A zeroed worker stands for one that was never started and holds no devices, so only the
    // device checks decide the outcomes below.
    memset(&worker, 0, sizeof(worker));
    struct Step {
        const char *name;
        void (*world)(FakeRecognition &);
        int outcome;
    };
    const Step steps[] = {
        {"speakers not back", [](FakeRecognition &f) { f.out.path += L"-elsewhere"; }, RESTORE_SPEAKERS_MISSING},
        {"Windows still plays to the bridge", [](FakeRecognition &f) { f.preferred = 1; }, RESTORE_DEFAULT_IS_BRIDGE},
        {"preferred output unknown", [](FakeRecognition &f) { f.preferred_fails = true; }, RESTORE_DEFAULT_UNKNOWN},
        {"preferred output none", [](FakeRecognition &f) { f.preferred = 0xFFFFFFFF; }, RESTORE_DEFAULT_UNKNOWN},
    };
    for (const Step &step : steps) {
        fake.standard();
        step.world(fake);
        EXPECT_EQ(recovery_restore_confirmed(folder, &restore, &worker), step.outcome) << step.name;
        EXPECT_EQ(recovery_record_read(folder, NULL), 1) << step.name << ": the record must stay";
    }
    // the checks pass, but the cleanup cannot finish: devices the worker still holds, or a record
    // that cannot be deleted, keep it for the next start
    fake.standard();
    worker.result = AUDIO_WORKER_DEVICES_HELD;
    EXPECT_EQ(recovery_restore_confirmed(folder, &restore, &worker), RESTORE_PENDING);
    EXPECT_EQ(recovery_record_read(folder, NULL), 1) << "devices still held: the record must stay";
    worker.result = 0;
    // The handle shares reading but not deletion. DeleteFileW therefore fails while it is open,
    // yet the record can still be read.
    HANDLE held = CreateFileW(record.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(recovery_restore_confirmed(folder, &restore, &worker), RESTORE_PENDING);
    CloseHandle(held);
    EXPECT_EQ(recovery_record_read(folder, NULL), 1) << "not deleted: the record must stay";

    // The same call as the one that was pending. Only the open handle is gone, which shows that a
    // restore can simply be tried again.
    EXPECT_EQ(recovery_restore_confirmed(folder, &restore, &worker), RESTORE_DONE);
    EXPECT_EQ(recovery_record_read(folder, NULL), 0);
    EXPECT_TRUE(files().empty());
}

}  // namespace

namespace {
// The sound settings are started from the system folder by full path, never by a bare name that
// the search order would resolve (a planted control.exe in the current folder).
TEST(SoundSettings, ControlExeByItsFullSystemPath)
{
    wchar_t system[MAX_PATH], path[MAX_PATH + 16];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(n, 0u);
    ASSERT_TRUE(share_sound_settings_path(path, MAX_PATH + 16));
    EXPECT_EQ(std::wstring(path), std::wstring(system) + L"\\control.exe");
    EXPECT_NE(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES) << "the system folder holds control.exe";
    // Eight units cannot hold the path. The call must fail and leave an empty string, not a
    // cut-off path that could be started by mistake.
    wchar_t small[8];
    EXPECT_FALSE(share_sound_settings_path(small, 8));
    EXPECT_EQ(small[0], 0);
}
}  // namespace
