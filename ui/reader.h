#pragma once
// The reader window: a message's full text in a read-only RichEdit, copied back exactly.
#include <windows.h>
#include <stddef.h>

struct AppState;
struct HistoryRecord;

extern const wchar_t ui_reader_class_name[];  // "QuorvestiXpMessageReader"

void ui_reader_open(AppState *app, const HistoryRecord *record);
// Opens the reader on a text of count units (the record's full text in ui_reader_open).
int ui_reader_open_text(AppState *app, const wchar_t *text, size_t count);
LRESULT CALLBACK ui_reader_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT CALLBACK ui_reader_edit_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void ui_reader_scrollbar_sync(AppState *app);
// The reader window and its RichEdit, null when there is none (the message loop's Escape and
// IsDialogMessageW need the first).
HWND ui_reader_window(void);
HWND ui_reader_edit(void);
// Copies the exact text held by the reader to the clipboard; 1 when it went there.
int ui_reader_copy_exact(void);

// The display copy: every LF that does not follow a CR gets a CR before it. Heap (free), zero
// terminated, its length in *out_count; null when out of memory.
wchar_t *reader_display_text(const wchar_t *text, size_t count, size_t *out_count);
