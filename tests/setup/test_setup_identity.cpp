// The small pure proofs: OEM INF names and the case rule of the tool's comparisons.
#include <gtest/gtest.h>

#include "setup_identity.h"
#include "setup_text.h"

TEST(SetupIdentity, OemInfNames)
{
    struct Case {
        const wchar_t *name;
        bool oem;
    } cases[] = {
        {L"oem1.inf", true},    {L"OEM123.INF", true}, {L"Oem7.Inf", true},   {L"oem0042.inf", true},
        {L"oem.inf", false},    {L"oemx1.inf", false}, {L"oem1.inf.bak", false}, {L"oem1.infx", false},
        {L"oem1.in", false},    {L"xoem1.inf", false}, {L"oem1 .inf", false}, {L"", false},
        {L"oem1\\..\\x.inf", false},
    };
    for (const Case &c : cases) EXPECT_EQ(setup_is_oem_inf_name(c.name), c.oem) << (c.name[0] ? "name" : "empty");
    EXPECT_FALSE(setup_is_oem_inf_name(nullptr));
}

TEST(SetupIdentity, OnlyAsciiLettersCompareWithoutCase)
{
    struct Case {
        const wchar_t *a, *b;
        bool equal;
    } cases[] = {
        {L"ROOT\\QUORVESTI_SYSTEM_AUDIO", L"root\\quorvesti_system_audio", true},
        {L"Bridge", L"bridge", true},
        {L"Bridge", L"Bridge ", false},
        {L"\u00C4", L"\u00E4", false},  // not A-Z
        {L"[", L"{", false},            // 0x5B and 0x7B differ by 0x20 but are not letters
        {L"", L"", true},
    };
    for (const Case &c : cases) EXPECT_EQ(setup_equal_nocase(c.a, c.b), c.equal);
}
