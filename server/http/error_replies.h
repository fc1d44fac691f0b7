// The GBK text replies for requests that never reach a handler.
#pragma once

#include "http/reply.h"

namespace corvane::server {


Reply BadRequestReply();
// A trusted proxy's `header` (X-Forwarded-For, …) that cannot be read.
Reply BadForwardingReply(std::string_view header);
Reply UriTooLongReply();
Reply HeadersTooLargeReply();
Reply BodyTooLargeReply();
Reply TimeoutReply();
Reply OverloadedReply();
Reply StoppingReply();
// Plain HTTP sent to a TLS port: the address wants https://.
Reply PlainHttpOnTlsPortReply();

}  // namespace corvane::server
