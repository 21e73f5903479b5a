#pragma once
struct AppState;

// Appends "<UTC time> event=<name> code=<code>" to "diagnostics-xp.log" in the data folder.
// Safe from any thread; a log above 65,536 bytes is emptied first.
void diag_log_event(const AppState *app, const char *event_name, unsigned long code);
// Same, for a record-less caller that knows the data folder.
void diag_log_event_in(const wchar_t *data_folder, const char *event_name, unsigned long code);
// Formats one log line; returns its length, or 0 when it would not be 1 to 159 bytes.
int diag_format_line(char *out, int capacity, unsigned year, unsigned month, unsigned day,
                     unsigned hour, unsigned minute, unsigned second, const char *event_name,
                     unsigned long code);
