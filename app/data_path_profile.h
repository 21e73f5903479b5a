// Stage counters of the data path for bench/transfer_profile.sh. Without QV_TRANSFER_PROFILE
// (every product build) the macros are empty and nothing is compiled in.
#pragma once
#include <stdint.h>

enum TransferProfileStage {
    PROF_REVALIDATE,       // offer thread: the fresh walk and hash before the offer
    PROF_READER_SLOT,      // read-ahead: waiting for a free block
    PROF_READER_READ,      // read-ahead: ReadFile
    PROF_READER_HASH,      // read-ahead: SHA-256 of the block
    PROF_SENDER_BLOCK,     // sender: waiting for the read-ahead's next block
    PROF_SENDER_SEAL,      // sender: frame laid out and encrypted into the batch
    PROF_SENDER_FLUSH,     // sender: the batch handed to the socket (waits included)
    PROF_SENDER_ROOM,      // sender: inside the flush, select waiting for room or feedback
    PROF_SENDER_DRAIN,     // sender: reading the receiver's feedback after a chunk
    PROF_SENDER_COMMIT,    // sender: TRANSFER_COMPLETE sent until the receiver's commit
    PROF_RECV_CALL,        // either side: recv() on a data or control connection's buffer
    PROF_DECRYPT,          // either side: one transport message opened
    PROF_RECEIVER_FRAME,   // receiver: one whole frame received (recv and decrypt included)
    PROF_RECEIVER_CHECK,   // receiver: the chunk's checks
    PROF_RECEIVER_QUEUE,   // receiver: waiting for a free slot of the writer's queue
    PROF_WRITER_IDLE,      // writer: waiting for a frame
    PROF_WRITER_WRITE,     // writer: WriteFile
    PROF_WRITER_HASH,      // writer (with its hasher: the hasher): SHA-256 of the chunk
    PROF_WRITER_UPDATE,    // writer: transfer_incoming_update
    PROF_WRITER_FEEDBACK,  // writer: TRANSFER_PROGRESS built, sealed and sent
    PROF_FINISH_FLUSH,     // finisher: FlushFileBuffers, SetFileTime, close, attributes
    PROF_RECEIVER_END,     // receiver: FILE_END's wait for the writer and finishers
    PROF_RECEIVER_COMMIT,  // receiver: TRANSFER_COMPLETE to committed
    PROF_HASHER_IDLE,      // hasher: waiting for a frame
    PROF_PREPARE_WALK,     // offer thread: the walk that checks and hashes the chosen files
    PROF_SNAPSHOT_SEAL,    // either thread: CryptProtectData over a batch's snapshot
    PROF_OUTBOX_WRITE,     // offer thread: the batch's records and sealed snapshot stored
    PROF_SNAPSHOT_UNSEAL,  // control session: CryptUnprotectData of the batch at the outbox's head
    PROF_STAGES
};

#if defined(QV_TRANSFER_PROFILE)
#ifdef __cplusplus
extern "C" {
#endif
uint64_t transfer_profile_now(void);
void transfer_profile_add(int stage, uint64_t began, uint64_t bytes);
void transfer_profile_dump(const char *side);
#ifdef __cplusplus
}
#endif
#define QV_PROF_BEGIN(name) uint64_t name = transfer_profile_now()
#define QV_PROF_END(stage, name, bytes) transfer_profile_add((stage), (name), (uint64_t)(bytes))
#define QV_PROF_DUMP(side) transfer_profile_dump(side)
#else
#define QV_PROF_BEGIN(name) ((void)0)
#define QV_PROF_END(stage, name, bytes) ((void)(bytes))
#define QV_PROF_DUMP(side) ((void)0)
#endif
