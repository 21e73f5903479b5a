/*
 * Checks that file_write_atomic replaces a file's whole content, leaves no ".tmp" file beside the
 * target whether it succeeds or its final move fails, and returns 0 for arguments it cannot use.
 */
#include <gtest/gtest.h>

#include "app/atomic_file.h"
#include "temp_dir.h"

TEST(AtomicFile, ReplacesContentWithNormalAttributes)
{
    TempDir dir(L"atomic");
    std::wstring path = dir.file(L"settings.bin");
    ASSERT_EQ(file_write_atomic(path.c_str(), "first", 5), 1);
    // The target exists by now, so this write tests replacing rather than creating.
    ASSERT_EQ(file_write_atomic(path.c_str(), "second!", 7), 1);
    EXPECT_EQ(read_file(path), "second!");
    DWORD attributes = GetFileAttributesW(path.c_str());
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY), 0u);
    EXPECT_FALSE(exists(path + L".tmp"));
    // Length 0 with a valid pointer is a proper request that empties the file; a null pointer with
    // length 1 is refused in the last test.
    ASSERT_EQ(file_write_atomic(path.c_str(), "", 0), 1);
    EXPECT_EQ(read_file(path), "");
}

TEST(AtomicFile, FailedMoveKeepsOldContentAndLeavesNoTemp)
{
    TempDir dir(L"atomic-fail");
    std::wstring path = dir.file(L"keep");
    // a folder in the target's place makes the replacing move fail after the temp was written
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
    ASSERT_TRUE(write_plain_file(path + L"\\inside", "old"));
    EXPECT_EQ(file_write_atomic(path.c_str(), "new", 3), 0);
    EXPECT_EQ(read_file(path + L"\\inside"), "old");
    EXPECT_FALSE(exists(path + L".tmp"));
}

TEST(AtomicFile, RefusesBadArguments)
{
    EXPECT_EQ(file_write_atomic(nullptr, "x", 1), 0);
    EXPECT_EQ(file_write_atomic(L"", "x", 1), 0);
    EXPECT_EQ(file_write_atomic(L"C:\\x", nullptr, 1), 0);
    EXPECT_EQ(file_write_atomic(L"C:\\no-such-folder-here\\x", "x", 1), 0);
}
