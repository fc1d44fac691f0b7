// corvane-keys: what operators do with the access keys of a running service
// (see docs/keys.md), on the store the servers use.
#pragma once

#include <ostream>

namespace corvane::admin {

// Exit statuses: done; failed (the store, or a key not found or named
// ambiguously: nothing changed); a bad command line (nothing done).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// argv[0] is the program's name.
int RunKeysCommand(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace corvane::admin
