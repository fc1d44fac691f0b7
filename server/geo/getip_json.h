// The /getip reply for programs (format=json or Accept: application/json):
// the same facts as the text reply, as UTF-8 JSON.
#pragma once

#include "geo/getip_answer.h"
#include "http/reply.h"

namespace corvane::server {

Reply GetipJsonReply(const GetipAnswer& answer);
Reply GetipJsonError(const GetipError& error);

}  // namespace corvane::server
