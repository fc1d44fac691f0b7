#include "ops/build_info.h"

// Generated at every build; only this file reads it, so a new commit
// recompiles one file and relinks.
#include "corvane_build_info.h"

namespace corvane::server::ops {

std::string_view BuildVersion() { return CORVANE_VERSION; }

std::string_view BuildCommit() { return CORVANE_COMMIT; }

std::string VersionText(std::string_view program) {
    return std::string(program) + " " CORVANE_VERSION " (commit " CORVANE_COMMIT ")\n";
}

}  // namespace corvane::server::ops
