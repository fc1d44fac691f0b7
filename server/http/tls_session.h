// A client connection on a TLS port: the handshake, then the same request
// handling as on a plain port (see basic_session.h), through Asio's SSL stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "http/client_address.h"
#include "http/session.h"

namespace corvane::server {

// As StartSession, with the certificate shared.options.tls serves now.
void StartTlsSession(boost::asio::ip::tcp::socket socket, SharedState& shared, ConnectionOrigin origin,
                     std::string client_key);

}  // namespace corvane::server
