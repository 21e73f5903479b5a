#pragma once
// The long text that the long-text peer and its counterpart of another edition trade.
enum {
    LONG_TEXT_UTF8_BYTES = 240008,
    LONG_TEXT_LIMIT_MS = 150000,
};

// Two spaces, 5,000 lines of 48 bytes, "END  \n"; heap (free), NUL-terminated, or null.
char *long_text_build_utf8(void);
