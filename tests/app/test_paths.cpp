/*
 * Checks joining paths, measuring the root of a path and creating nested folders. The first two
 * work on text alone; the folder test works on disk, inside a temporary directory apart from its
 * look at the drive root.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/paths.h"
#include "temp_dir.h"

TEST(PathJoin, SeparatorsAndCapacity)
{
    wchar_t out[64];
    ASSERT_EQ(path_join(out, 64, L"C:\\a", L"b"), 1);
    EXPECT_STREQ(out, L"C:\\a\\b");
    ASSERT_EQ(path_join(out, 64, L"C:\\a\\", L"b"), 1);
    EXPECT_STREQ(out, L"C:\\a\\b");
    ASSERT_EQ(path_join(out, 64, L"", L"name"), 1);
    EXPECT_STREQ(out, L"name");
    // length(folder) + length(name) + 2 is needed even when no separator is added
    EXPECT_EQ(path_join(out, 4 + 1 + 1, L"C:\\a", L"b"), 0);
    // The joined text C:\a\b has 6 characters, so 7 places hold it with its NUL, and 6 are
    // refused.
    EXPECT_EQ(path_join(out, 4 + 1 + 2, L"C:\\a", L"b"), 1);
    EXPECT_EQ(path_join(out, 0, L"a", L"b"), 0);
    EXPECT_EQ(path_join(nullptr, 10, L"a", L"b"), 0);
}

TEST(PathRoot, RootsAreSkipped)
{
    struct { const wchar_t *path; size_t root; } cases[] = {
        {L"C:\\Documents and Settings\\u", 3},
        {L"\\\\server\\share\\Application Data\\x", 15},
        {L"\\\\server\\share", 14},
        {L"\\\\?\\C:\\long\\path", 7},
        {L"\\\\?\\UNC\\server\\share\\x", 21},
        {L"relative\\x", 0},
        {L"\\rooted", 1},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(path_root_length(cases[i].path), cases[i].root);
    }
}

TEST(CreateDirectories, NestedExistingAndBlockedByAFile)
{
    TempDir dir(L"paths");
    std::wstring deep = dir.file(L"a\\b\\c");
    ASSERT_EQ(fs_create_directories(deep.c_str()), 1);
    EXPECT_TRUE(GetFileAttributesW(deep.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(fs_create_directories(deep.c_str()), 1);  // already there

    // An existing folder counts as success, but a plain file does not, whether it stands in the
    // place of a parent or of the folder itself.
    ASSERT_TRUE(write_plain_file(dir.file(L"file"), "x"));
    EXPECT_EQ(fs_create_directories(dir.file(L"file\\sub").c_str()), 0);
    EXPECT_EQ(fs_create_directories(dir.file(L"file").c_str()), 0);
    EXPECT_EQ(fs_create_directories(L""), 0);
    EXPECT_EQ(fs_create_directories(nullptr), 0);

    // a drive root is never created, only accepted when it exists
    EXPECT_EQ(fs_create_directories(L"C:\\"), 1);
}
