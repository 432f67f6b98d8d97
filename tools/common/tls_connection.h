// The server side of TLS inside a development service's own connections: a
// ConnectionCodec over the library's TlsSession, so that a TcpConnection
// decrypts what it reads and encrypts what it writes in-process (no relay).
// Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/connection_codec.h"
#include "mynetlib/tls_session.h"

namespace zelto_tools {

// One line per failed handshake (OpenSSL's reason, or the client's alert).
using TlsNoticeFn = std::function<void(const std::string& text)>;

// Codecs presenting context's certificate (a server context). notice may be
// empty; it is shared by the codecs, which may outlive the caller.
CodecFactory tls_server_codecs(std::shared_ptr<mynet::TlsContext> context, TlsNoticeFn notice);

}  // namespace zelto_tools
