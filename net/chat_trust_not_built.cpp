// The peer trust decisions are not in this build: no slot has a key that queued work may be bound
// to, so chat_send_text refuses every text and the pump holds what an older run queued.
#include "net/chat.h"

int trust_pinned_key(AppState *, int, uint8_t *) { return 0; }
