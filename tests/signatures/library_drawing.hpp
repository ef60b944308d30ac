// The page library's drawing the change check asks for, in the tests: this
// build's libpdfium.so, served as the app's engine serves it.
#pragma once

#include <memory>
#include <optional>

#include "core/engine/engine_state.hpp"
#include "core/signatures/signatures.hpp"
#include "tests/engine/engine_fixture.hpp"

namespace vl::testing {

// Draws through `state`, or through an engine of its own over this build's
// library when none is given; answers none when the library is not built.
inline DrawnAlike drawn_by_library(EngineState* state = nullptr) {
  if (!state) {
    static EngineState* own =
        test::real_library() ? new EngineState(*test::real_library(), 64ull << 20, [] { return std::uint64_t{0}; })
                             : nullptr;
    state = own;
  }
  return [state](std::shared_ptr<const Bytes> revision, Bytes update) -> std::optional<bool> {
    if (!state) return std::nullopt;
    auto alike = serve_drawn_alike(*state, *revision, update);
    return alike ? std::optional<bool>(*alike) : std::nullopt;
  };
}

}  // namespace vl::testing
