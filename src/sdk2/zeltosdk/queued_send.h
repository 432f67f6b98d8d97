// One message send waiting for the loop thread, in a single allocation: the
// fields the engine call needs, then the bytes of its texts. A task holding
// only pointers to it stays inside std::function's inline storage, so a queued
// send costs little more than its texts.
//
// Created on the calling thread, used and freed once on the loop thread; the
// memory comes from mynet's block pool, made for that crossing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelto::session {
class InterfaceLinkD;
}

namespace zelto_sdk {

struct QueuedSend {
  using Run = void (*)(zelto::session::InterfaceLinkD& engine, const QueuedSend& send);
  static constexpr size_t kTexts = 3;

  // Copies up to three texts (missing ones stay empty). The last, t2, is
  // always the msgID, so that a send can be answered without its engine.
  static QueuedSend* make(const char* op, Run run, uint64_t charge, uint32_t uid, uint32_t type,
                          const std::string& t0, const std::string& t1 = std::string(),
                          const std::string& t2 = std::string());
  static void destroy(QueuedSend* send);

  std::string text(size_t i) const;

  const char* op;
  Run run;
  uint64_t charge;  // bytes counted as held for sends while queued
  uint32_t uid;
  uint32_t type;
  size_t sizes[kTexts];

 private:
  QueuedSend() = default;
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

}  // namespace zelto_sdk
