// Stand-ins for parts of the program that are not in this build yet: each says so in the
// diagnostics log and fails, so a menu item that needs one does nothing.
#include "app/app_state.h"
#include "app/diag_log.h"
#include "ui/engine_not_built.h"

bool agent_is_running(AppState *)
{
    return false;
}
