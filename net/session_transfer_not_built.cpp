// Outgoing transfers are not in this build: a queued attachment batch stays at the head of its
// peer's outbox, and the texts behind it wait.
struct ControlSession;

void transfer_start_queued_batch(ControlSession *) {}
