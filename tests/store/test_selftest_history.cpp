// Step 7 of "--self-test" run on its own, linked as the program links it: it passes on a fresh
// fixture, and a stored row damaged in the middle of a listed page fails it without leaving the
// page's other rows on the heap.
#include <gtest/gtest.h>
#include <malloc.h>

#include <sqlite3.h>

#include <string>

#include "selftest/selftest.h"
#include "store/store_db.h"

namespace {

TEST(SelfTestHistory, PassesOnAFreshFixture)
{
    EXPECT_EQ(selftest_history(), 1);
}

// Row 2600 of 2751 (the 52nd of the listing's second page, newest first, and outside the 100 the
// reopen caches) is cut to one byte as soon as it is stored.
void damage_one_row(sqlite3 *db)
{
    if (sqlite3_exec(db,
                     "CREATE TEMP TRIGGER qv_damage AFTER INSERT ON main.records WHEN NEW.seq=2600 BEGIN "
                     "UPDATE records SET payload=x'00' WHERE seq=NEW.seq; END",
                     NULL, NULL, NULL) != SQLITE_OK)
        ADD_FAILURE() << "the damage is not in place: " << sqlite3_errmsg(db);
}

// Bytes of the C runtime's heap in use.
size_t heap_in_use()
{
    _HEAPINFO info;
    info._pentry = NULL;
    size_t used = 0;
    while (_heapwalk(&info) == _HEAPOK)
        if (info._useflag == _USEDENTRY) used += info._size;
    return used;
}

int run_damaged(std::string *err)
{
    store_set_open_hook(damage_one_row);
    testing::internal::CaptureStderr();
    int passed = selftest_history();
    *err = testing::internal::GetCapturedStderr();
    store_set_open_hook(NULL);
    return passed;
}

TEST(SelfTestHistory, ADamagedRowFailsAndThePageIsFreed)
{
    std::string err;
    // the first run settles what the runtime and SQLite keep for good
    ASSERT_EQ(run_damaged(&err), 0);
    size_t before = heap_in_use();
    ASSERT_EQ(run_damaged(&err), 0);
    size_t after = heap_in_use();
    EXPECT_EQ(err.rfind("XP history failed line ", 0), 0u) << err;
    // the 48 rows after the damaged one held 10,320 bytes each
    EXPECT_LT(after, before + 48 * 10320 / 4) << "heap in use grew from " << before << " to " << after;
}

}  // namespace
