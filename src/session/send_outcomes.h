// Where a client that asked for it learns the outcome of every message send:
// the engine raises onMessageSent for app, instant and channel messages as
// it always has, and reports here what that callback leaves out (the sends
// that did not go out, and the success of chat, push and DTMF messages,
// which have no onMessageSent). Loop thread only.
#pragma once

#include <cstdint>
#include <string>

namespace zelto::session {

class SendOutcomes {
 public:
  virtual ~SendOutcomes() = default;
  // A chat, push or DTMF message was handed to the link.
  virtual void sent_without_callback(const std::string& msgID) = 0;
  // A send did not go out: codes::kTextTooLong, kSendNoLink, kSendSessionEnded
  // or kSendStopped.
  virtual void failed(const std::string& msgID, uint32_t code) = 0;
};

}  // namespace zelto::session
