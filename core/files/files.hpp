// Opening a file the program reads (a document, settings.json): never blocks
// on a FIFO or a device, never hands a terminal to the process, and refuses
// anything but a regular file. One place for what both readers need.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vl {

struct RegularFile {
  int fd = -1;  // the caller owns it
  std::uint64_t size = 0;
};

struct OpenFailure {
  enum class Step { name, open, metadata, kind };
  Step step;
  int error = 0;  // errno of the open or of the metadata read

  bool not_found() const { return step == Step::open && error == 2 /* ENOENT */; }
};

// A path with a NUL in it is refused (the system would take another file:
// the part before the NUL).
std::expected<RegularFile, OpenFailure> open_regular_file(const std::string& path);

// Reads `size` bytes of `fd` from offset `at` into `out`, again after EINTR;
// false when a read fails or the file ends first.
bool read_exact_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t at);

// The whole of a regular file of at most `most` bytes, opened as above;
// nothing when it does not open, is larger, or a read fails or ends early.
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::string& path, std::uint64_t most);

}  // namespace vl
