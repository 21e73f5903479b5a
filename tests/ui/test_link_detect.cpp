// Link detection, URL copies, prefix matching and caret snapping over tables of texts.
#include <gtest/gtest.h>

#include <vector>

#include "tests/ui/utf16_literal.h"

namespace {

// Runs the link finder, URL copier, prefix matcher and caret snapper over tables of UTF-16 texts.
// Starts, lengths and counts are in 16-bit units, so an emoji counts as two. links_find_next
// yields ranges, and links_copy_url takes such a range together with a text and must find the same
// link there again before it writes a URL. The tests share no state, so a row can be added or
// changed without regard to the others.
struct ExpectedLink {
    uint32_t start;
    const ui_utf16 *link;
    uint32_t www;
};

struct LinkCase {
    const char *name;
    const ui_utf16 *text;
    std::vector<ExpectedLink> links;
};

// Every link of the text, continuing after each one as callers do.
std::vector<LinkRange> all_links(const ui_utf16 *text, uint32_t count)
{
    std::vector<LinkRange> found;
    LinkRange range;
    uint32_t from = 0;
    while (links_find_next(text, count, from, &range)) {
        found.push_back(range);
        from = range.start + range.length;
        // A finder that returned an empty range would leave from where it was and loop for ever.
        // Stopping after 65 ranges turns that into a failed count in the test.
        if (found.size() > 64) break;
    }
    return found;
}

TEST(LinkDetect, TableOfTextsAndTheirLinks)
{
    // Closing marks are trimmed from the end, but a bracket stays while its partner is inside the
    // link. In the first row the full stop goes, then the last paren, since Foo_(bar) has just one
    // opening paren; the link starts at 5, after the paren, the word see and a space. An @ rules a
    // link out only before the first /, ? or # that follows the scheme. A letter, a digit or one
    // of . / : @ _ right before the start rules it out too.
    const LinkCase cases[] = {
        {"balanced pair kept, enclosing paren and full stop dropped",
         U16("(see https://en.wikipedia.org/wiki/Foo_(bar))."),
         {{5, U16("https://en.wikipedia.org/wiki/Foo_(bar)"), 0}}},
        {"sentence comma and full stop", U16("Go to https://example.com, then http://a.org."),
         {{6, U16("https://example.com"), 0}, {32, U16("http://a.org"), 0}}},
        {"www link", U16("www.example.com/path"), {{0, U16("www.example.com/path"), 1}}},
        {"upper-case www", U16("WWW.EXAMPLE.COM"), {{0, U16("WWW.EXAMPLE.COM"), 1}}},
        {"upper-case scheme", U16("HTTPS://EXAMPLE.COM/X"), {{0, U16("HTTPS://EXAMPLE.COM/X"), 0}}},
        {"mixed-case http", U16("HtTp://x.y"), {{0, U16("HtTp://x.y"), 0}}},
        {"user name refused", U16("https://user@host.com/x"), {}},
        {"user name refused, www", U16("www.user@host.com"), {}},
        {"@ after the path", U16("https://host.com/a@b"), {{0, U16("https://host.com/a@b"), 0}}},
        {"@ after the query", U16("https://host.com?q=a@b"), {{0, U16("https://host.com?q=a@b"), 0}}},
        {"@ after the fragment", U16("https://host.com#x@y"), {{0, U16("https://host.com#x@y"), 0}}},
        {"refused user name, later link", U16("https://u@h.com https://h.com"),
         {{16, U16("https://h.com"), 0}}},
        {"after a letter", U16("xhttps://a.com"), {}},
        {"after a digit", U16("1www.a.com"), {}},
        {"after a full stop", U16(".https://a.com"), {}},
        {"after a slash", U16("/www.a.com"), {}},
        {"after a colon", U16(":https://a.com"), {}},
        {"after an at sign", U16("@www.a.com"), {}},
        {"after an underscore", U16("_https://a.com"), {}},
        {"after an opening paren", U16("(https://a.com)"), {{1, U16("https://a.com"), 0}}},
        {"after a space", U16(" www.a.com"), {{1, U16("www.a.com"), 1}}},
        {"www alone", U16("www."), {}},
        {"www and a space", U16("www. x"), {}},
        {"scheme alone", U16("https://"), {}},
        {"scheme and a space", U16("https:// x"), {}},
        {"scheme and a full stop", U16("https://."), {}},
        {"scheme and a full stop in a sentence", U16("see http://. now"), {}},
        {"full-width comma", U16("https://例子.测试，下一句"), {{0, U16("https://例子.测试"), 0}}},
        {"ideographic full stop after CJK", U16("访问https://a.cn。"), {{2, U16("https://a.cn"), 0}}},
        {"ideographic comma and corner brackets", U16("【www.a.cn】、"), {{1, U16("www.a.cn"), 1}}},
        {"full-width parens and question mark", U16("（https://a.cn？）"),
         {{1, U16("https://a.cn"), 0}}},
        {"trailing punctuation run", U16("https://a.com/x?!"), {{0, U16("https://a.com/x"), 0}}},
        {"unbalanced bracket", U16("https://a.com/]"), {{0, U16("https://a.com/"), 0}}},
        {"balanced brackets", U16("https://a.com/[x]"), {{0, U16("https://a.com/[x]"), 0}}},
        {"one brace too many", U16("https://a.com/{a}}"), {{0, U16("https://a.com/{a}"), 0}}},
        {"quotes", U16("\"https://a.com\" 'www.b.com'"),
         {{1, U16("https://a.com"), 0}, {17, U16("www.b.com"), 1}}},
        {"angle brackets and backslash", U16("<https://a.com>\\x"), {{1, U16("https://a.com"), 0}}},
        {"typographic quotes", U16("“https://a.com” ‘www.b.cn’"),
         {{1, U16("https://a.com"), 0}, {17, U16("www.b.cn"), 1}}},
        {"tab and line breaks end a link", U16("https://a.b\thttps://c.d\r\nwww.e.f\n"),
         {{0, U16("https://a.b"), 0}, {12, U16("https://c.d"), 0}, {25, U16("www.e.f"), 1}}},
        {"surrogate pairs around and inside", U16("😀https://a.com/😀x"),
         {{2, U16("https://a.com/😀x"), 0}}},
        {"body starts with a hyphen", U16("https://-a.com"), {}},
        {"body starts with a bracket", U16("https://[::1]/x"), {{0, U16("https://[::1]/x"), 0}}},
        {"body starts beyond ASCII", U16("http://例.cn"), {{0, U16("http://例.cn"), 0}}},
        {"trimmed away, then a later link", U16("https://!! www.a.com"), {{11, U16("www.a.com"), 1}}},
        {"several links", U16("a http://x.y b https://z.w"),
         {{2, U16("http://x.y"), 0}, {15, U16("https://z.w"), 0}}},
        {"no link", U16("plain text with a.dot and http:/ half"), {}},
    };
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t count = u16_count(c.text);
        std::vector<LinkRange> found = all_links(c.text, count);
        ASSERT_EQ(found.size(), c.links.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].start, c.links[i].start);
            EXPECT_EQ(u16text(c.text + found[i].start, found[i].length), u16text(c.links[i].link));
            EXPECT_EQ(found[i].www_flag, c.links[i].www);
        }
    }
}

TEST(LinkDetect, FromAndCountBoundTheSearch)
{
    const ui_utf16 *text = U16("http://a.b https://c.d/xyz");
    uint32_t count = u16_count(text);
    LinkRange range;
    // from inside the first link: its tail starts no link, the second one is found
    ASSERT_EQ(links_find_next(text, count, 1, &range), 1);
    EXPECT_EQ(range.start, 11u);
    EXPECT_EQ(range.length, 15u);
    ASSERT_EQ(links_find_next(text, count, 11, &range), 1);
    EXPECT_EQ(range.start, 11u);
    // From 12 the scheme's first letter is already behind, and a start at or past the count finds
    // nothing either.
    EXPECT_EQ(links_find_next(text, count, 12, &range), 0);
    EXPECT_EQ(links_find_next(text, count, count, &range), 0);
    EXPECT_EQ(links_find_next(text, count, count + 5, &range), 0);
    // a count that ends inside the text ends the link there
    ASSERT_EQ(links_find_next(text, 22, 0, &range), 1);
    ASSERT_EQ(links_find_next(text, 22, 11, &range), 1);
    EXPECT_EQ(range.length, 11u);
    // a count that cuts the scheme leaves no link
    EXPECT_EQ(links_find_next(text, 18, 11, &range), 0);
    EXPECT_EQ(links_find_next(nullptr, 5, 0, &range), 0);
    EXPECT_EQ(links_find_next(text, count, 0, nullptr), 0);
}

TEST(LinkCopy, UrlsAndSizes)
{
    const ui_utf16 *text = U16("see www.a.cn/😀 and https://b.org/x.");
    uint32_t count = u16_count(text);
    std::vector<LinkRange> links = all_links(text, count);
    ASSERT_EQ(links.size(), 2u);

    struct Case {
        const char *name;
        LinkRange range;
        const ui_utf16 *url;
    } cases[] = {
        {"www link gets https:// in front", links[0], U16("https://www.a.cn/😀")},
        {"scheme link copied unchanged", links[1], U16("https://b.org/x")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t needed = u16_count(c.url) + 1;
        EXPECT_EQ(needed, c.range.length + 1 + (c.range.www_flag ? 8u : 0u));
        EXPECT_EQ(links_copy_url(text, count, &c.range, nullptr, 0), needed);
        // too small: only the size, nothing written
        std::vector<ui_utf16> small(needed - 1, (ui_utf16)0x55);
        EXPECT_EQ(links_copy_url(text, count, &c.range, small.data(), needed - 1), needed);
        for (ui_utf16 unit : small) EXPECT_EQ(unit, (ui_utf16)0x55);
        // exact size
        std::vector<ui_utf16> exact(needed + 1, (ui_utf16)0x55);
        // The buffer is one unit longer than the size passed in. That extra unit must still hold
        // 0x55 afterwards, which shows that the copy does not write past its final zero.
        EXPECT_EQ(links_copy_url(text, count, &c.range, exact.data(), needed), needed);
        EXPECT_EQ(u16text(exact.data()), u16text(c.url));
        EXPECT_EQ(exact[needed], (ui_utf16)0x55);
    }
}

TEST(LinkCopy, RangesThatAreNoLongerLinksGiveZero)
{
    const ui_utf16 *text = U16("x https://a.com/xyz y");
    uint32_t count = u16_count(text);
    LinkRange link;
    ASSERT_EQ(links_find_next(text, count, 0, &link), 1);
    ui_utf16 buffer[64];
    struct Case {
        const char *name;
        const ui_utf16 *text;
        uint32_t count;
        LinkRange range;
    } cases[] = {
        {"text changed inside the link", U16("x https://a.com/x z y"), count, link},
        {"text changed before the link", U16("xxhttps://a.com/xyz y"), count, link},
        {"start in the middle of the link", text, count, {link.start + 1, link.length - 1, 0}},
        {"length shorter than the link", text, count, {link.start, link.length - 1, 0}},
        {"length longer than the link", text, count, {link.start, link.length + 1, 0}},
        {"www flag that the link lacks", text, count, {link.start, link.length, 1}},
        {"start beyond the count", text, count, {count + 1, 1, 0}},
        {"start at the count", text, count, {count, 0, 0}},
        {"length beyond the rest", text, count, {link.start, count, 0}},
        {"length that would wrap around", text, count, {link.start, 0xFFFFFFFFu, 0}},
        {"count cut short", text, link.start + 5, link},
    };
    // The copier must find the very same link in the text it is given. With a space after /x the
    // link is 15 units instead of 17, and an x right before the scheme rules it out. The length
    // 0xFFFFFFFF added to start 2 wraps to 1 in 32 bits, which would pass a plain check of the end
    // against the count.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(links_copy_url(c.text, c.count, &c.range, buffer, 64), 0u);
        // The size query must give zero as well, since a caller may ask for the size first.
        EXPECT_EQ(links_copy_url(c.text, c.count, &c.range, nullptr, 0), 0u);
    }
    EXPECT_EQ(links_copy_url(text, count, nullptr, buffer, 64), 0u);
    EXPECT_EQ(links_copy_url(nullptr, count, &link, buffer, 64), 0u);
    // The unchanged text and range still give 17 + 1 = 18, so the zeros above come from the
    // changes and not from the link itself.
    EXPECT_EQ(links_copy_url(text, count, &link, buffer, 64), link.length + 1);
}

TEST(LinkPrefix, AsciiCaseFoldingOnly)
{
    const ui_utf16 dotted_i[] = {0x0130, 0};
    // 0x100 + 'h' is 0x168, whose low byte is h; a comparison cut to 8 bits would take this text
    // for http.
    const ui_utf16 wide_h[] = {(ui_utf16)(0x100 + 'h'), 't', 't', 'p', 0};
    struct Case {
        const ui_utf16 *text;
        int32_t count;  // -1: the whole text
        const char *pattern;
        int expected;
    } cases[] = {
        {U16("HtTpS://x"), -1, "https://", 1},
        {U16("https://"), -1, "https://", 1},
        {U16("http"), -1, "https://", 0},
        {U16("https://x"), 5, "https://", 0},
        {U16("www."), -1, "www.", 1},
        {U16("WWW,"), -1, "www.", 0},
        {dotted_i, -1, "i", 0},
        {wide_h, -1, "http", 0},
        {U16("x"), -1, "", 1},
        {U16(""), -1, "w", 0},
    };
    for (const Case &c : cases) {
        // With a count of 5 only https is visible, shorter than the 8-character pattern, so that
        // row gives 0 although the text itself goes on to match. An empty pattern matches.
        uint32_t count = c.count < 0 ? u16_count(c.text) : (uint32_t)c.count;
        EXPECT_EQ(links_match_prefix(c.text, count, c.pattern), c.expected) << c.pattern;
    }
    EXPECT_EQ(links_match_prefix(nullptr, 3, "a"), 0);
}

TEST(LinkPrefix, AsciiAlnum)
{
    const uint32_t yes[] = {'0', '9', 'a', 'z', 'A', 'Z', 'm'};
    // The first six are the direct neighbours of the ranges 0-9, A-Z and a-z, where a bound that
    // is off by one would show. 0xFF10 is a full-width zero, and 0x100 + 'a' has a letter as its
    // low byte.
    const uint32_t no[] = {'/', '@', '[', '`', '{', ':', '.', '_', ' ', 0, 0xFF10, 0x0130,
                           0x100 + 'a', 0x100 + '0', 0xD83D};
    for (uint32_t c : yes) EXPECT_TRUE(links_is_ascii_alnum((ui_utf16)c)) << c;
    for (uint32_t c : no) EXPECT_FALSE(links_is_ascii_alnum((ui_utf16)c)) << c;
}

TEST(CaretSnap, PairsAndLimits)
{
    // a, high, low, CR, LF, b
    const ui_utf16 *text = U16("a😀\r\nb");
    const ui_utf16 lone_high[] = {'a', 0xD800, 'x', 0};
    const ui_utf16 reversed[] = {0xDC00, 0xD800, 0};
    struct Case {
        const char *name;
        const ui_utf16 *text;
        uint32_t count;
        uint32_t index;
        uint32_t forward;
        uint32_t backward;
    } cases[] = {
        {"start", text, 6, 0, 0, 0},
        {"before the pair", text, 6, 1, 1, 1},
        {"inside the pair", text, 6, 2, 3, 1},
        {"after the pair, before CR", text, 6, 3, 3, 3},
        {"between CR and LF", text, 6, 4, 5, 3},
        {"after LF", text, 6, 5, 5, 5},
        {"end", text, 6, 6, 6, 6},
        {"beyond the end", text, 6, 7, 6, 6},
        {"far beyond the end", text, 6, 0xFFFFFFFFu, 6, 6},
        {"count cuts the pair", text, 2, 2, 2, 2},
        {"count ends before the pair's low half", text, 2, 1, 1, 1},
        {"lone high surrogate", lone_high, 3, 2, 2, 2},
        {"low before high", reversed, 2, 1, 1, 1},
        {"CR CR", U16("\r\r"), 2, 1, 1, 1},
        {"LF CR", U16("\n\r"), 2, 1, 1, 1},
        {"ordinary units", U16("ab"), 2, 1, 1, 1},
    };
    // An index names a gap between units. Gap 2 lies inside the emoji, units 1 and 2, so it moves
    // on to 3 or back to 1; gap 4 parts CR from LF and moves to 5 or 3. An index past the count of
    // 6 becomes 6. When the count is 2 the low half lies outside it, so gap 2 is simply the end
    // and stays.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_snap_caret(c.text, c.count, c.index, 1), c.forward);
        EXPECT_EQ(text_snap_caret(c.text, c.count, c.index, 0), c.backward);
    }
}

}  // namespace
