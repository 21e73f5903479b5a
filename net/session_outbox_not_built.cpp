// The outbox pump belongs to chat, which is not in this build: a session sends nothing from the
// outbox, and every queued entry stays queued in the store.
#include "net/control_session.h"

void session_pump_outbox(ControlSession *) {}
