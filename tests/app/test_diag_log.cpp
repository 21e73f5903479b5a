/*
 * Tests the diagnostics log: the form of a line, the calls that must write nothing, the size limit
 * above which the file is emptied, and several threads writing at once. Each test logs into its
 * own temporary folder and judges the result from the file's bytes, mostly split into lines by
 * lines_of.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/diag_log.h"
#include "temp_dir.h"

namespace {
// A closing line end adds no empty entry, and text after the last one still counts as a line:
// "a\r\nb\r\n" and "a\r\nb" both give two.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}
}  // namespace

TEST(DiagLog, LineFormat)
{
    TempDir dir(L"diag");
    diag_log_event_in(dir.path().c_str(), "history-storage-failure", 5);
    // The largest 32-bit value: a signed format would print -1.
    diag_log_event_in(dir.path().c_str(), "random-source-failure", 4294967295UL);
    std::string text = read_file(dir.file(L"diagnostics-xp.log"));
    // Checked on the raw text because lines_of hides a missing final line end.
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2u);
    std::regex format("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z event=([a-z-]+) code=(\\d+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, format)) << lines[0];
    EXPECT_EQ(m[1], "history-storage-failure");
    EXPECT_EQ(m[2], "5");
    ASSERT_TRUE(std::regex_match(lines[1], m, format)) << lines[1];
    EXPECT_EQ(m[2], "4294967295");
}

TEST(DiagLog, NothingForMissingNamesOrFolders)
{
    TempDir dir(L"diag-none");
    diag_log_event_in(dir.path().c_str(), "", 1);
    diag_log_event_in(dir.path().c_str(), nullptr, 1);
    diag_log_event_in(L"", "x", 1);
    diag_log_event(nullptr, "x", 1);
    EXPECT_FALSE(exists(dir.file(L"diagnostics-xp.log")));
    char line[160];
    // Time stamp, labels and code add at least 34 characters to the 150 of the name, more than the
    // 160 of the buffer, so the formatter must return 0.
    std::string long_name(150, 'a');
    EXPECT_EQ(diag_format_line(line, sizeof(line), 2026, 1, 2, 3, 4, 5, long_name.c_str(), 1), 0);
}

TEST(DiagLog, EmptiedOnlyAboveTheLimit)
{
    TempDir dir(L"diag-limit");
    std::wstring path = dir.file(L"diagnostics-xp.log");
    // Exactly 65536 bytes is still within the limit, so the new line is appended; one byte more
    // empties the file first.
    ASSERT_TRUE(write_plain_file(path, std::string(65536, 'x')));
    diag_log_event_in(dir.path().c_str(), "kept", 1);
    std::string text = read_file(path);
    EXPECT_EQ(text.compare(0, 65536, std::string(65536, 'x')), 0);
    EXPECT_NE(text.find("event=kept code=1\r\n", 65536), std::string::npos);

    ASSERT_TRUE(write_plain_file(path, std::string(65537, 'x')));
    diag_log_event_in(dir.path().c_str(), "fresh", 2);
    text = read_file(path);
    EXPECT_EQ(lines_of(text).size(), 1u);
    // Neither the time stamp nor this event's text contains an x, so a single one would be left
    // from the old content.
    EXPECT_EQ(text.find('x'), std::string::npos);
    EXPECT_NE(text.find("event=fresh code=2"), std::string::npos);
}

TEST(DiagLog, ConcurrentWritersLoseNoLine)
{
    // from an empty log, and from one over the limit that the first writer empties
    struct {
        const char *what;
        size_t prefill;
    } cases[] = {{"empty log", 0}, {"log over the limit", 65537}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir(L"diag-threads");
        if (c.prefill != 0) {
            ASSERT_TRUE(write_plain_file(dir.file(L"diagnostics-xp.log"), std::string(c.prefill, 'x')));
        }
        const int threads = 4, per_thread = 100;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&dir, t] {
                for (int i = 0; i < per_thread; ++i) diag_log_event_in(dir.path().c_str(), "thread-line", t * 1000 + i);
            });
        }
        // All writers must have finished before the file is read.
        for (auto &th : pool) th.join();
        std::vector<std::string> lines = lines_of(read_file(dir.file(L"diagnostics-xp.log")));
        ASSERT_EQ(lines.size(), (size_t)(threads * per_thread));
        std::vector<int> seen(threads * 1000, 0);
        for (const std::string &line : lines) {
            size_t at = line.find("event=thread-line code=");
            ASSERT_NE(at, std::string::npos) << line;
            // 23 is the length of the searched text, so the number starts right after it.
            seen[std::stoi(line.substr(at + 23))]++;
        }
        for (int t = 0; t < threads; ++t)
            for (int i = 0; i < per_thread; ++i) EXPECT_EQ(seen[t * 1000 + i], 1);
    }
}
