// The version and commit this program was built from (see cmake/BuildInfo.cmake).
#pragma once

#include <string>
#include <string_view>

namespace corvane::server::ops {

std::string_view BuildVersion();
std::string_view BuildCommit();

// What `PROGRAM --version` prints: "PROGRAM 0.1 (commit 0123456789ab)\n".
std::string VersionText(std::string_view program);

}  // namespace corvane::server::ops
