// A queued message send's single allocation (queued_send.h).
#include "sdk2/zeltosdk/queued_send.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "mynetlib/block_pool.h"

namespace zelto_sdk {

QueuedSend* QueuedSend::make(const char* op, Run run, uint32_t uid, uint32_t type,
                             const std::string& t0, const std::string& t1,
                             const std::string& t2) {
  const std::string* texts[kTexts] = {&t0, &t1, &t2};
  constexpr size_t kTextMax = std::numeric_limits<uint32_t>::max();
  size_t total = 0;
  for (const std::string* t : texts) total += std::min(t->size(), kTextMax);
  void* memory = mynet::block_alloc(sizeof(QueuedSend) + total);
  auto* send = new (memory) QueuedSend();
  send->op = op;
  send->run = run;
  send->uid = uid;
  send->type = type;
  char* out = send->bytes();
  for (size_t i = 0; i < kTexts; ++i) {
    send->sizes[i] = static_cast<uint32_t>(std::min(texts[i]->size(), kTextMax));
    if (send->sizes[i] != 0) std::memcpy(out, texts[i]->data(), send->sizes[i]);
    out += send->sizes[i];
  }
  return send;
}

void QueuedSend::destroy(QueuedSend* send) {
  const size_t size = sizeof(QueuedSend) + size_t{send->sizes[0]} + send->sizes[1] + send->sizes[2];
  send->~QueuedSend();  // gives back what is left of the charge
  mynet::block_free(send, size);
}

std::string QueuedSend::text(size_t i) const {
  // For "ab", "" and "xyz" the third text starts at 2 + 0 = 2.
  size_t offset = 0;
  for (size_t k = 0; k < i; ++k) offset += sizes[k];
  return std::string(bytes() + offset, sizes[i]);
}

uint64_t QueuedSend::footprint() const {
  return kQueuedSendOverhead + uint64_t{sizes[0]} + sizes[1] + sizes[2];
}

}  // namespace zelto_sdk
