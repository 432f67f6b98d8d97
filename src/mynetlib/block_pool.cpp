// The block pool's size classes, per-thread caches and shared batches (block_pool.h).
#include "mynetlib/block_pool.h"

#include <mutex>
#include <new>

#include "mynetlib/no_destructor.h"

namespace mynet {
namespace {

// Size classes: 64-byte steps up to 2 KiB, then eight steps per doubling up
// to kPooledMax (at most an eighth of a block unused).
constexpr size_t kStep = kBlockClassStep;
constexpr size_t kSmallMax = 2048;
constexpr size_t kSmallClasses = kSmallMax / kStep;
constexpr size_t kStepsPerOctave = 8;
constexpr size_t kOctaves = 6;  // 2 KiB .. 128 KiB
static_assert(kSmallMax << kOctaves == kPooledMax, "the classes must end at kPooledMax");
constexpr size_t kClasses = kSmallClasses + kOctaves * kStepsPerOctave;
constexpr size_t kBatchBytes = 256 * 1024;  // a batch is about this much (4 to 64 blocks)
constexpr size_t kSharedMaxBytes = size_t{4} << 20;  // kept between threads, all classes
constexpr size_t kSharedTrimBytes = size_t{1} << 20;  // what block_pool_trim keeps

struct Node {
  Node* next;
  Node* next_batch;  // in the shared stacks: the batch below this one
};
static_assert(sizeof(Node) <= kStep, "a block must hold its list links");

struct List {
  Node* head = nullptr;
  size_t count = 0;
  void push(Node* n) {
    n->next = head;
    head = n;
    ++count;
  }
  Node* pop() {
    Node* n = head;
    head = n->next;
    --count;
    return n;
  }
};

size_t class_of(size_t size) {
  if (size <= kSmallMax) return size == 0 ? 0 : (size - 1) / kStep;
  size_t octave = 0;
  while ((kSmallMax << (octave + 1)) < size) ++octave;
  const size_t base = kSmallMax << octave;
  const size_t step = base / kStepsPerOctave;
  return kSmallClasses + octave * kStepsPerOctave + (size - base + step - 1) / step - 1;
}

size_t class_bytes(size_t c) {
  if (c < kSmallClasses) return (c + 1) * kStep;
  const size_t octave = (c - kSmallClasses) / kStepsPerOctave;
  const size_t k = (c - kSmallClasses) % kStepsPerOctave + 1;
  const size_t base = kSmallMax << octave;
  return base + k * (base / kStepsPerOctave);
}

size_t batch_of(size_t c) {
  const size_t n = kBatchBytes / class_bytes(c);
  return n < 4 ? 4 : n > 64 ? 64 : n;
}

void free_list(Node* n) {
  while (n) {
    Node* next = n->next;
    ::operator delete(static_cast<void*>(n));
    n = next;
  }
}

// Full batches of freed blocks, waiting for a thread that allocates.
struct Shared {
  std::mutex lock;
  Node* batches[kClasses] = {};
  size_t bytes = 0;

  // Takes a whole batch, or returns false.
  bool take(size_t c, List* out) {
    std::lock_guard<std::mutex> guard(lock);
    Node* b = batches[c];
    if (!b) return false;
    batches[c] = b->next_batch;
    bytes -= batch_of(c) * class_bytes(c);
    out->head = b;
    out->count = batch_of(c);
    return true;
  }
  // Keeps a full batch, or frees it when enough is kept already.
  void give(size_t c, Node* batch) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (bytes + batch_of(c) * class_bytes(c) <= kSharedMaxBytes) {
        batch->next_batch = batches[c];
        batches[c] = batch;
        bytes += batch_of(c) * class_bytes(c);
        return;
      }
    }
    free_list(batch);
  }
  // Frees whole batches, largest classes first, until at most keep bytes remain.
  void trim(size_t keep) {
    Node* doomed = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock);
      for (size_t c = kClasses; c-- > 0 && bytes > keep;) {
        while (batches[c] && bytes > keep) {
          Node* b = batches[c];
          batches[c] = b->next_batch;
          bytes -= batch_of(c) * class_bytes(c);
          b->next_batch = doomed;
          doomed = b;
        }
      }
    }
    while (doomed) {
      Node* next = doomed->next_batch;
      free_list(doomed);
      doomed = next;
    }
  }
};

Shared& shared() {
  static NoDestructor<Shared> s;
  return *s.get();
}

// Set once this thread's cache is gone: blocks freed later in the thread's
// exit (by other thread-local or static destructors) go straight to delete.
thread_local bool t_cache_gone = false;

// Per thread: blocks to hand out, and freed blocks gathering into a batch.
struct Cache {
  List ready[kClasses];
  List freed[kClasses];
  ~Cache() {
    t_cache_gone = true;
    for (size_t c = 0; c < kClasses; ++c) {
      free_list(ready[c].head);
      free_list(freed[c].head);
    }
  }
};

Cache* cache() {
  if (t_cache_gone) return nullptr;
  thread_local Cache c;
  return &c;
}

}  // namespace

void* block_alloc(size_t size) {
  if (size > kPooledMax) return ::operator new(size);
  const size_t c = class_of(size);
  Cache* mine = cache();
  if (!mine) return ::operator new(class_bytes(c));
  List& ready = mine->ready[c];
  if (ready.count == 0) {
    if (mine->freed[c].count != 0) {
      ready = mine->freed[c];
      mine->freed[c] = List();
    } else if (!shared().take(c, &ready)) {
      return ::operator new(class_bytes(c));
    }
  }
  return ready.pop();
}

void block_free(void* block, size_t size) {
  if (!block) return;
  if (size > kPooledMax) {
    ::operator delete(block);
    return;
  }
  const size_t c = class_of(size);
  Cache* mine = cache();
  if (!mine) {
    ::operator delete(block);
    return;
  }
  List& freed = mine->freed[c];
  freed.push(static_cast<Node*>(block));
  if (freed.count == batch_of(c)) {
    Node* batch = freed.head;
    freed = List();
    shared().give(c, batch);
  }
}

void block_pool_trim() { shared().trim(kSharedTrimBytes); }

size_t block_pool_shared_bytes() {
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.bytes;
}

}  // namespace mynet
