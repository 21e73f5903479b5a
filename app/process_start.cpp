// The error mode every program of ours sets before anything else.
#include <windows.h>

#include "app/process_start.h"

static const ProcessStartOps k_system_ops = {SetErrorMode};
const ProcessStartOps *g_process_start_ops = &k_system_ops;

void process_start_quiet_errors(void) { g_process_start_ops->set_error_mode(PROCESS_START_ERROR_MODE); }
