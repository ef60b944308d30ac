// The work behind check_signatures, for the command and for tests and
// benchmarks that run it without a window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/engine/shared.hpp"
#include "core/revocation/revocation.hpp"
#include "core/signatures/signatures.hpp"

namespace vl {

// Reads the file, builds the trust store from the certificate database,
// learns the user's own signing IDs, verifies every signature (revocation
// from what the document carries; nothing is fetched), and places each box through
// the engine's ViewRects request for `doc` (none when `engine` is null, the
// document is closed or the mapping fails). Blocks: run it on the blocking
// pool, never on the main thread.
Result<std::vector<SignatureReport>> check_signatures_work(const std::string& path,
                                                           std::shared_ptr<EngineShared> engine, std::uint32_t doc);

}  // namespace vl
