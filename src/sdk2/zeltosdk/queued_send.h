// One message send waiting for the loop thread, in a single allocation: the
// fields the engine call needs, its send charge, then the bytes of its texts.
// A task holding only pointers to it stays inside std::function's inline
// storage, so a queued send costs little more than its texts.
//
// Created on the calling thread, then owned by its task: used and destroyed
// once on the loop thread (a context's finish runs every task still queued).
// Destroying it gives back what is left of its charge, to the budget of the
// context it was taken in. The memory comes from mynet's block pool, made for
// that crossing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mynetlib/block_pool.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/send_budget.h"

class InterfaceLinkD;

namespace zelto_sdk {

struct QueuedSend {
  using Run = void (*)(InterfaceLinkD& engine, const QueuedSend& send);
  static constexpr size_t kTexts = 3;

  // Copies up to three texts (missing ones stay empty). The last, t2, is
  // always the msgID, so that a send can be answered without its engine.
  // A text keeps at most 4 GiB - 1 bytes: no frame can carry more (its
  // length field has 32 bits), and every text limit is far below that.
  static QueuedSend* make(const char* op, Run run, uint32_t uid, uint32_t type,
                          const std::string& t0, const std::string& t1 = std::string(),
                          const std::string& t2 = std::string());
  static void destroy(QueuedSend* send);

  struct Destroy {
    void operator()(QueuedSend* send) const { destroy(send); }
  };
  using Ptr = std::unique_ptr<QueuedSend, Destroy>;

  std::string text(size_t i) const;
  // The bytes the send holds while queued: kOverhead and its texts.
  uint64_t footprint() const;

  const char* op;
  Run run;
  mynet::SendCharge charge;  // the footprint, once the API admitted the send
  uint32_t uid;
  uint32_t type;
  uint32_t sizes[kTexts];

 private:
  QueuedSend() = default;
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

// The bound holds for the memory, not only for the texts: a queued send also
// holds its record, the rounding of its block up to the pool's next class
// (counted as a whole step), and its task's slot in both task buffers (the
// task holds two pointers, which std::function keeps in its own storage;
// post_send checks that).
constexpr uint64_t kQueuedSendOverhead =
    sizeof(QueuedSend) + mynet::kBlockClassStep + 2 * sizeof(mynet::Task);
#if defined(__GLIBCXX__) && defined(__LP64__)
// What refusal lines report and applications tuned their bound by.
static_assert(kQueuedSendOverhead == 184, "a queued send's share of the bound changed");
#endif

}  // namespace zelto_sdk
