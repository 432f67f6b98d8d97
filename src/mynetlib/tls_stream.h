// TLS on a TCP stream: a StreamCodec over TlsSession. A client given
// tls_codec_factory reports on_connected once the handshake has finished and
// the peer's certificate passed; a failed handshake ends the attempt with
// on_connect_failed and a TlsFailure code. Loop thread only.
#pragma once

#include <memory>
#include <string>

#include "mynetlib/tcp.h"
#include "mynetlib/tls_session.h"

namespace mynet {

// context null: every attempt fails its handshake with setup_error as the
// reason (a CA file that did not load must not mean "no check").
// server_name empty: the host the client dials.
StreamCodecFactory tls_codec_factory(std::shared_ptr<TlsContext> context, std::string server_name,
                                     std::string setup_error = std::string());

// The codec itself, for servers and tests that drive a stream of their own.
std::unique_ptr<StreamCodec> make_tls_codec(std::shared_ptr<TlsContext> context,
                                            const std::string& server_name);

}  // namespace mynet
