// What a TcpConnection's bytes pass through between the socket and the
// service on top of it (TLS, see tls_connection.h): the service reads and
// writes plain bytes, the socket carries the codec's. One codec per
// connection; loop thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zelto_tools {

class ConnectionCodec {
 public:
  virtual ~ConnectionCodec() = default;
  // Bytes read from the socket: what they carry for the service is appended
  // to *plain, what is owed to the peer (handshake, alerts) to *wire. False
  // when the stream cannot go on (a failed handshake, the peer's close): the
  // connection sends *wire, then closes.
  virtual bool decode(const char* data, size_t n, std::string* plain, std::string* wire) = 0;
  // The service's bytes as they go on the wire, appended to *wire. Bytes
  // given before the codec can carry them are held and come out of the
  // decode that makes it ready. False: the connection closes.
  virtual bool encode(const char* data, size_t n, std::string* wire) = 0;
  // The last bytes before the connection closes (TLS: close_notify).
  virtual void finish(std::string* wire) = 0;
};

// Makes the codec of each accepted connection of a listener.
using CodecFactory = std::function<std::unique_ptr<ConnectionCodec>()>;

}  // namespace zelto_tools
