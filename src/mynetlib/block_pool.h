// Memory for blocks that are made on one thread and freed on another, the way
// a queued send crosses from the application's thread to the loop thread.
// malloc serves that pattern through the arena lock of the allocating thread,
// which both threads then fight over on every send. Here freed blocks collect
// in a per-thread cache and move between threads in batches, one lock per batch.
//
// Any thread. Blocks above kPooledMax bytes go to operator new and delete.
// Memory kept for reuse is bounded (a few MiB); the rest is freed.
#pragma once

#include <cstddef>

namespace mynet {

constexpr size_t kPooledMax = 128 * 1024;
// Blocks up to 2 KiB are rounded up to a multiple of this.
constexpr size_t kBlockClassStep = 64;

// Never null (throws std::bad_alloc like operator new).
void* block_alloc(size_t size);
// size must be the one the block was allocated with.
void block_free(void* block, size_t size);

// Frees the blocks kept between threads past a small low-water mark, after a
// flood has filled them; those blocks are not needed while traffic is calm.
void block_pool_trim();
// Bytes of blocks kept between threads now, for tests.
size_t block_pool_shared_bytes();

}  // namespace mynet
