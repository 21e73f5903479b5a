// The JPEG table check under Wine: how many table definitions it reads before it gives up,
// camera-style files with an EXIF thumbnail that must still decode, and files it refused
// remembered by identity so that loading them again does not read and check them again.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ui/image_loader.h"

namespace {

// SOI, `definitions` table segments each defining one harmless table (all counts 0), EOI;
// the definition numbered `bad` (from 1) has counts summing to 257 instead.
std::vector<uint8_t> jpeg_with_tables(uint32_t definitions, uint32_t bad = 0)
{
    std::vector<uint8_t> j = {0xFF, 0xD8};
    for (uint32_t i = 1; i <= definitions; ++i) {
        const uint8_t head[] = {0xFF, 0xC4, 0x00, 19, 0x00};
        j.insert(j.end(), head, head + sizeof(head));
        for (int k = 0; k < 16; ++k) j.push_back(i == bad && k >= 14 ? (k == 14 ? 255 : 2) : 0);
    }
    j.push_back(0xFF);
    j.push_back(0xD9);
    return j;
}

TEST(ImageJpegCheck, CountsDefinitionsAndStopsPastTheLimit)
{
    const uint32_t limit = IMAGE_JPEG_TABLE_SEGMENTS_MAX;
    struct Case {
        const char *name;
        uint32_t definitions, bad;
        bool safe;
        uint32_t segments, over_limit;
    } cases[] = {
        {"four, as a baseline camera image", 4, 0, true, 4, 0},
        {"exactly the limit", limit, 0, true, limit, 0},
        {"one past the limit", limit + 1, 0, false, limit + 1, 1},
        {"a crafted file of 100,000 definitions", 100000, 0, false, limit + 1, 1},
        {"an overlong table among few", 5, 3, false, 3, 0},
        {"an overlong table past the limit", limit + 10, limit + 5, false, limit + 1, 1},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = jpeg_with_tables(c.definitions, c.bad);
        ImageJpegCheck check;
        memset(&check, 0xA5, sizeof(check));
        EXPECT_EQ(image_jpeg_tables_check(bytes.data(), bytes.size(), &check), c.safe) << c.name;
        EXPECT_EQ(check.segments, c.segments) << c.name;
        EXPECT_EQ(check.over_limit, c.over_limit) << c.name;
        EXPECT_EQ(image_jpeg_tables_safe(bytes.data(), bytes.size()), c.safe) << c.name;
        DecodedImage image;
        EXPECT_NE(image_load_memory(bytes.data(), (uint32_t)bytes.size(), 640, 480, &image), IMAGE_OK) << c.name;
    }
}

std::wstring wide(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == NULL) return bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}

// camera_jpeg.py made them: an EXIF block with orientation 6 and a thumbnail, then a
// 1600 x 1200 image, baseline and progressive; NAME.tables holds the count of 0xFF 0xC4 pairs.
TEST(ImageJpegCheck, CameraStyleFilesWithThumbnailsDecode)
{
    const char *dir = getenv("QV_CAMERA_DIR");
    ASSERT_NE(dir, nullptr) << "run through image_check.sh";
    for (const char *name : {"baseline", "progressive"}) {
        std::string base = std::string(dir) + "\\" + name;
        std::vector<uint8_t> bytes = read_file(base + ".jpg");
        std::vector<uint8_t> count = read_file(base + ".tables");
        ASSERT_FALSE(bytes.empty()) << name;
        ASSERT_FALSE(count.empty()) << name;
        uint32_t pairs = (uint32_t)atoi(std::string(count.begin(), count.end()).c_str());
        ImageJpegCheck check;
        EXPECT_TRUE(image_jpeg_tables_check(bytes.data(), bytes.size(), &check)) << name;
        EXPECT_EQ(check.segments, pairs) << name;
        EXPECT_GT(check.segments, 4u) << name << ": the thumbnail's tables are read too";
        DecodedImage image;
        ASSERT_EQ(image_load_file(wide(base + ".jpg").c_str(), 640, 480, &image), IMAGE_OK) << name;
        EXPECT_EQ(image.source_width, 1200u) << name;
        EXPECT_EQ(image.source_height, 1600u) << name;
        EXPECT_EQ(image.width, 360u) << name;
        EXPECT_EQ(image.height, 480u) << name;
        image_free_pixels(&image);
    }
}

bool write_file(const std::wstring &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = _wfopen(path.c_str(), L"wb");
    if (f == NULL) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// A refused file loaded again is answered without the check; a copy of it (another file) and
// the same file changed are checked afresh.
TEST(ImageJpegCheck, RefusedFileIsNotCheckedAgain)
{
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    std::wstring folder = std::wstring(temp) + L"qv-jpeg-check-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL) || GetLastError() == ERROR_ALREADY_EXISTS);
    const std::wstring refused = folder + L"\\crafted.jpg", copy = folder + L"\\copy.jpg";
    ASSERT_TRUE(write_file(refused, jpeg_with_tables(20000)));

    struct Step {
        const char *name;
        const std::wstring *path;
        uint32_t new_runs;
    } steps[] = {
        {"first load", &refused, 1},
        {"second load", &refused, 0},
        {"third load", &refused, 0},
        {"a copy under another name", &copy, 1},
        {"the copy again", &copy, 0},
    };
    ASSERT_TRUE(CopyFileW(refused.c_str(), copy.c_str(), FALSE));
    for (const Step &s : steps) {
        uint32_t before = image_jpeg_check_runs();
        DecodedImage image;
        EXPECT_EQ(image_load_file(s.path->c_str(), 640, 480, &image), IMAGE_ERR_DECODE) << s.name;
        EXPECT_EQ(image.pixels, nullptr) << s.name;
        EXPECT_EQ(image_jpeg_check_runs() - before, s.new_runs) << s.name;
    }
    // the file rewritten (another size): checked again, and then remembered again
    ASSERT_TRUE(write_file(refused, jpeg_with_tables(20001)));
    for (uint32_t want : {1u, 0u}) {
        uint32_t before = image_jpeg_check_runs();
        DecodedImage image;
        EXPECT_EQ(image_load_file(refused.c_str(), 640, 480, &image), IMAGE_ERR_DECODE);
        EXPECT_EQ(image_jpeg_check_runs() - before, want) << "after the rewrite";
    }
    DeleteFileW(refused.c_str());
    DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());
}

}  // namespace
