// Random bytes from the kernel's generator (getrandom(2)).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/error.hpp"

namespace vl {

// `count` bytes (24 unless told), or "internal" "random: <system error>".
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count = 24);

}  // namespace vl
