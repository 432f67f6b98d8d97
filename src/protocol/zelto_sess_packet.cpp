// Sealing a packet into a complete frame.
#include "protocol/zelto_sess_packet.h"

#include <cstring>

#include "protocol/frame.h"

namespace zeltosessionsdk {
namespace protocol {
namespace zelto_session {

// Null bytes force the length to 0. The uri stays 0, as it is not read from the frame.
ZeltoSessPacket::ZeltoSessPacket(std::unique_ptr<char[]> bytes, uint32_t length)
    : m_data(std::move(bytes)), m_length(m_data ? length : 0), m_res(kResOk) {}

void ZeltoSessPacket::pack(uint32_t uri, const sox::Marshallable& packet) {
  const std::string frame = buildFrame(uri, packet);
  // Filled before m_data is replaced, so a failed allocation leaves the old frame in place.
  std::unique_ptr<char[]> held(new char[frame.size() ? frame.size() : 1]);
  if (!frame.empty()) std::memcpy(held.get(), frame.data(), frame.size());
  m_data = std::move(held);
  m_length = static_cast<uint32_t>(frame.size());
  m_uri = uri;
}

void ZeltoSessPacket::unpack(sox::Marshallable& packet) const {
  sox::Unpack body = frameBody(m_data.get(), m_length);
  packet.unmarshal(body);
}

std::unique_ptr<ZeltoSessPacket> ZeltoSessPacket::clone() const {
  std::unique_ptr<char[]> copy;
  if (m_data) {
    copy.reset(new char[m_length ? m_length : 1]);
    if (m_length) std::memcpy(copy.get(), m_data.get(), m_length);
  }
  auto c = std::make_unique<ZeltoSessPacket>(std::move(copy), m_length);
  c->m_id = m_id;
  // Needed because the constructor has just set res to 200, while a packet made by pack keeps 0.
  c->m_res = m_res;
  c->m_uri = m_uri;
  c->m_flag = m_flag;
  c->m_cloned = 1;
  return c;
}

}  // namespace zelto_session
}  // namespace protocol
}  // namespace zeltosessionsdk
