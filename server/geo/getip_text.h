// The /getip reply the desktop tool shows: GBK text, lines separated by "<br>".
#pragma once

#include <string>

#include "geo/getip_answer.h"
#include "http/reply.h"

namespace corvane::server {

Reply GetipTextReply(const GetipAnswer& answer);
Reply GetipTextError(const GetipError& error);

}  // namespace corvane::server
