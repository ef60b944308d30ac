// The work behind check_signatures, for the command and for tests and
// benchmarks that run it without a window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/engine/records.hpp"
#include "core/engine/shared.hpp"
#include "core/revocation/revocation.hpp"
#include "core/signatures/signatures.hpp"

namespace vl {

// Reads the file, builds the trust store from the certificate database,
// learns the user's own signing IDs, verifies every signature (revocation
// from what the document carries; nothing is fetched), and places each box through
// the engine's ViewRects request for `doc` (none when `engine` is null, the
// document is closed or the mapping fails). With `shown` (the file the open
// document was read from), the file at `path` must be that file as the
// engine last found it, or the check answers the changed-file error. Blocks:
// run it on the blocking pool, never on the main thread. `stopped` is asked
// while the file is read and compared (true: "cancelled", and what was
// read let go); `work`, when given, counts what was read.
Result<std::vector<SignatureReport>> check_signatures_work(const std::string& path,
                                                           std::shared_ptr<EngineShared> engine, std::uint32_t doc,
                                                           const std::optional<FileIdentity>& shown = std::nullopt,
                                                           const std::function<bool()>& stopped = {},
                                                           CheckWork* work = nullptr);

}  // namespace vl
