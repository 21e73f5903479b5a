// The data sender's read-ahead: one thread reads every file of the batch in manifest order in
// 256 KiB blocks and hashes each block as it reads it, a few blocks ahead of the sender thread,
// which encrypts and sends them. The blocks handed over are exactly the bytes hashed, so the
// digest check at each file's end still sees what was sent.
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "transfer/transfer.h"
#include "transfer/transfer_files.h"
#include "app/data_path_profile.h"

namespace {

void wipe(void *p, size_t n)
{
    // Writing through a volatile pointer keeps the compiler from dropping the stores just before
    // memory is freed.
    volatile uint8_t *b = (volatile uint8_t *)p;
    for (size_t i = 0; i < n; ++i) b[i] = 0;
}

bool stopped(TransferReadAhead *ahead)
{
    // Exchanging 0 for 0 changes nothing and serves as an atomic read of the flag.
    return InterlockedCompareExchange(&ahead->stop, 0, 0) != 0 || transfer_state(ahead->transfer) == TRANSFER_CANCELLED;
}

// The next free slot, or null when the reader is told to stop.
TransferReadBlock *free_slot(TransferReadAhead *ahead)
{
    QV_PROF_BEGIN(waited);
    WaitForSingleObject(ahead->free_slots, INFINITE);
    QV_PROF_END(PROF_READER_SLOT, waited, 0);
    // The wake-up may come from transfer_read_ahead_finish and not from a released slot, so the
    // flag is tested before a block is touched.
    if (InterlockedCompareExchange(&ahead->stop, 0, 0) != 0) return NULL;
    TransferReadBlock *block = &ahead->blocks[ahead->write_at];
    ahead->write_at = (ahead->write_at + 1) % TRANSFER_READ_AHEAD_BLOCKS;
    return block;
}

// The fields are set before the semaphore is released, because that release hands the block to the
// sender; the reader must not touch it afterwards.
void publish(TransferReadAhead *ahead, TransferReadBlock *block, LONG kind, uint32_t index)
{
    block->kind = kind;
    block->index = index;
    ReleaseSemaphore(ahead->filled, 1, NULL);
}

// Reads one file; 0 when the reader ends here (the last block published says why).
int read_file(TransferReadAhead *ahead, uint32_t index)
{
    const OutgoingEntry *entry = &ahead->transfer->entries[index];
    const TransferFileCalls *calls = transfer_file_calls();
    // Sharing for reading only keeps other programs from opening the file for writing while it is
    // being read.
    HANDLE h = calls->create_file(entry->local_path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        TransferReadBlock *block = free_slot(ahead);
        if (block != NULL) publish(ahead, block, TRANSFER_READ_OPEN_FAILED, index);
        return 0;
    }
    TransferHash hash;
    transfer_hash_begin(&hash);
    uint64_t offset = 0;
    int result = 0;
    for (;;) {
        TransferReadBlock *block = free_slot(ahead);
        if (block == NULL) break;
        // The stop is published as a block, since the sender may be waiting without a time limit
        // for the next one.
        if (stopped(ahead)) {
            publish(ahead, block, TRANSFER_READ_STOPPED, index);
            break;
        }
        DWORD got = 0;
        QV_PROF_BEGIN(reading);
        BOOL was_read = calls->read_file(h, block->bytes, TRANSFER_CHUNK_BYTES, &got, NULL);
        QV_PROF_END(PROF_READER_READ, reading, got);
        if (!was_read || got > TRANSFER_CHUNK_BYTES) {
            publish(ahead, block, TRANSFER_READ_FAILED, index);
            break;
        }
        // A successful read of zero bytes is the end of the file. The end block carries the
        // digest, and its offset is the total read, so an empty file yields just this block with
        // offset 0.
        if (got == 0) {
            transfer_hash_end(&hash, block->digest);
            block->length = 0;
            block->offset = offset;
            publish(ahead, block, TRANSFER_READ_END, index);
            result = 1;
            break;
        }
        QV_PROF_BEGIN(hashing);
        // Hashing precedes publishing, as the sender could otherwise release the block and have it
        // refilled.
        transfer_hash_add(&hash, block->bytes, got);
        QV_PROF_END(PROF_READER_HASH, hashing, got);
        block->length = got;
        block->offset = offset;
        // With full reads, a 600000-byte file gives data at offsets 0, 262144 and 524288, then an
        // end block at 600000.
        offset += got;
        publish(ahead, block, TRANSFER_READ_DATA, index);
    }
    if (!result) transfer_hash_wipe(&hash);
    calls->close_handle(h);
    return result;
}

DWORD WINAPI read_ahead_thread(LPVOID parameter)
{
    TransferReadAhead *ahead = (TransferReadAhead *)parameter;
    OutgoingTransfer *t = ahead->transfer;
    for (uint32_t i = 0; i < t->entry_count; ++i) {
        if (t->entries[i].is_directory) continue;
        // After a failure or stop no more blocks follow, so the sender must not call
        // transfer_read_ahead_next again: it would wait forever.
        if (!read_file(ahead, i)) break;
    }
    return 0;
}

}  // namespace

int transfer_read_ahead_start(TransferReadAhead *ahead, OutgoingTransfer *transfer)
{
    // Zeroed handles let the finish call clean up a partly built state. The structure must stay in
    // place until then, because the thread keeps its address.
    memset(ahead, 0, sizeof(*ahead));
    ahead->transfer = transfer;
    ahead->memory = (uint8_t *)malloc((size_t)TRANSFER_READ_AHEAD_BLOCKS * TRANSFER_CHUNK_BYTES);
    // the count may rise above the slots when the sender tells a waiting reader to stop
    ahead->free_slots = CreateSemaphoreW(NULL, TRANSFER_READ_AHEAD_BLOCKS, 2 * TRANSFER_READ_AHEAD_BLOCKS, NULL);
    ahead->filled = CreateSemaphoreW(NULL, 0, TRANSFER_READ_AHEAD_BLOCKS, NULL);
    if (ahead->memory != NULL && ahead->free_slots != NULL && ahead->filled != NULL) {
        for (uint32_t i = 0; i < TRANSFER_READ_AHEAD_BLOCKS; ++i)
            ahead->blocks[i].bytes = ahead->memory + (size_t)i * TRANSFER_CHUNK_BYTES;
        ahead->thread = CreateThread(NULL, 0, read_ahead_thread, ahead, 0, NULL);
    }
    if (ahead->thread != NULL) return 1;
    transfer_read_ahead_finish(ahead);
    return 0;
}

// Blocks come out in the order they were filled. read_at has no lock, so only one thread may take
// blocks, here or through the poll.
TransferReadBlock *transfer_read_ahead_next(TransferReadAhead *ahead)
{
    QV_PROF_BEGIN(waited);
    WaitForSingleObject(ahead->filled, INFINITE);
    QV_PROF_END(PROF_SENDER_BLOCK, waited, 0);
    TransferReadBlock *block = &ahead->blocks[ahead->read_at];
    ahead->read_at = (ahead->read_at + 1) % TRANSFER_READ_AHEAD_BLOCKS;
    return block;
}

TransferReadBlock *transfer_read_ahead_poll(TransferReadAhead *ahead)
{
    // With nothing ready, read_at stays put and the next call looks at the same slot.
    if (WaitForSingleObject(ahead->filled, 0) != WAIT_OBJECT_0) return NULL;
    TransferReadBlock *block = &ahead->blocks[ahead->read_at];
    ahead->read_at = (ahead->read_at + 1) % TRANSFER_READ_AHEAD_BLOCKS;
    return block;
}

// The semaphore only counts slots, and the reader refills them in ring order, so blocks must be
// released in the order they were taken.
void transfer_read_ahead_release(TransferReadAhead *ahead, TransferReadBlock *block)
{
    block->length = 0;
    ReleaseSemaphore(ahead->free_slots, 1, NULL);
}

// A second call does nothing, as the final wipe leaves every handle and pointer null; the sender's
// failure path relies on this.
void transfer_read_ahead_finish(TransferReadAhead *ahead)
{
    if (ahead->thread != NULL) {
        // The flag is set before the slots are released, so a reader woken by them sees it.
        InterlockedExchange(&ahead->stop, 1);
        ReleaseSemaphore(ahead->free_slots, TRANSFER_READ_AHEAD_BLOCKS, NULL);
        // The thread must be gone before the memory is freed, since it may still be reading a file
        // into a block.
        WaitForSingleObject(ahead->thread, INFINITE);
        CloseHandle(ahead->thread);
    }
    if (ahead->free_slots != NULL) CloseHandle(ahead->free_slots);
    if (ahead->filled != NULL) CloseHandle(ahead->filled);
    if (ahead->memory != NULL) {
        wipe(ahead->memory, (size_t)TRANSFER_READ_AHEAD_BLOCKS * TRANSFER_CHUNK_BYTES);
        free(ahead->memory);
    }
    wipe(ahead, sizeof(*ahead));
}
