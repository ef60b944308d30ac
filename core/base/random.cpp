/*
 * Fills a buffer from getrandom, asking again for the remaining bytes after a short read or an
 * EINTR, so callers get the full count or an error.
 */
#include "core/base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace vl {

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorCode::internal, "random: " + io_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace vl
