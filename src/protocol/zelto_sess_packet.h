// A packet sealed into a complete frame (header with res 200, then body), as
// carried inside a peer-to-peer envelope or a server message. Owns its bytes;
// one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/sox.h"

namespace zeltosessionsdk {
namespace protocol {
namespace zelto_session {

struct IZeltoPacket {
  virtual ~IZeltoPacket() = default;
  virtual int32_t id() const = 0;
  virtual uint32_t uri() const = 0;
  virtual uint32_t length() const = 0;
  virtual const char* data() const = 0;
  // Decodes the held frame's body into packet.
  virtual void unpack(sox::Marshallable& packet) const = 0;
};

struct IZeltoSessPacket : IZeltoPacket {
  virtual uint32_t res() const = 0;
};

class ZeltoSessPacket : public IZeltoSessPacket {
 public:
  ZeltoSessPacket() = default;
  // Takes the frame bytes; res 200.
  ZeltoSessPacket(std::unique_ptr<char[]> bytes, uint32_t length);
  ~ZeltoSessPacket() override = default;
  ZeltoSessPacket(const ZeltoSessPacket&) = delete;
  ZeltoSessPacket& operator=(const ZeltoSessPacket&) = delete;

  // Frames packet under uri exactly as buildFrame does and keeps the bytes.
  void pack(uint32_t uri, const sox::Marshallable& packet);

  int32_t id() const override { return m_id; }
  uint32_t uri() const override { return m_uri; }
  uint32_t length() const override { return m_length; }
  const char* data() const override { return m_data.get(); }
  // Reads from the bytes after the 10-byte header (nothing if there are none).
  void unpack(sox::Marshallable& packet) const override;
  uint32_t res() const override { return m_res; }
  virtual std::unique_ptr<ZeltoSessPacket> clone() const;

  // The held frame as a byte string (empty before pack).
  std::string bytes() const { return m_data ? std::string(m_data.get(), m_length) : std::string(); }
  bool cloned() const { return m_cloned != 0; }
  bool flag() const { return m_flag; }

 private:
  int32_t m_id = -1;
  std::unique_ptr<char[]> m_data;
  uint32_t m_length = 0;
  uint32_t m_res = 0;  // 200 only for a packet built from existing bytes
  uint32_t m_uri = 0;
  uint32_t m_cloned = 0;
  bool m_flag = false;
};

}  // namespace zelto_session
}  // namespace protocol
}  // namespace zeltosessionsdk
