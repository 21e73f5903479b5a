// Link detection and text layout are not in this build yet: wrapping refuses every text (the
// message rows then stay empty) and no link is found.
#include <windows.h>
#include <stdio.h>

#include "ui/text_layout.h"

static void missing(void)
{
    static int said;
    if (said) return;
    said = 1;
    fprintf(stderr, "quorvesti-xp: link detection and text layout are not available in this build\n");
    fflush(stderr);
}

int links_find_next(const wchar_t *, uint32_t, uint32_t, LinkRange *) { missing(); return 0; }
uint32_t links_copy_url(const wchar_t *, uint32_t, const LinkRange *, wchar_t *, uint32_t) { missing(); return 0; }
int links_match_prefix(const wchar_t *, uint32_t, const char *) { missing(); return 0; }
bool links_is_ascii_alnum(wchar_t) { missing(); return false; }
uint32_t text_snap_caret(const wchar_t *, uint32_t, uint32_t index, int) { missing(); return index; }
int ui_textlayout_wrap(HDC, const wchar_t *, int, TextLayout *) { missing(); return 0; }
uint32_t ui_textlayout_hit_test(HDC, const wchar_t *, const TextLayout *, int, int, int *inside)
{
    missing();
    if (inside != NULL) *inside = 0;
    return 0;
}
int ui_textlayout_width(HDC, const wchar_t *, int) { missing(); return 0; }
