// The payload of the Assemble request: a new PDF built by the page library
// from pages of up to 64 source files, written into the job's output file as
// it is made (or answered as the new file's bytes when it has none).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vl {

class AtomicFile;

// The hidden content the export removes, in the engine's one save.
struct Clean {
  bool metadata = false;
  bool scripts = false;
  bool attachments = false;
  bool any() const { return metadata || scripts || attachments; }
  bool operator==(const Clean&) const = default;
};

struct Security {
  enum class Mode : std::uint8_t { keep, remove, set, remove_open_password };
  Mode mode = Mode::keep;
  std::string password;  // the new password, for Mode::set only
};

struct AssembleSource {
  std::string path;
  std::optional<std::string> password;  // an empty one counts as none
};

struct AssemblePage {
  std::uint32_t source = 0;
  std::uint32_t page = 0;
  std::int32_t turn = 0;  // quarter turns clockwise; only turn & 3 counts
};

struct AssembleJob {
  std::vector<AssembleSource> sources;
  std::vector<AssemblePage> pages;
  Security security;
  Clean clean;
  // The temporary file the new file is written into, piece by piece as the
  // library makes it; the caller commits it once the reply says it is whole
  // (the reply's bytes are then empty). Shared so that a caller that goes
  // away mid-save leaves the engine the last owner, whose drop removes it.
  // None: the reply holds the bytes (CountHidden writes nothing either way).
  std::shared_ptr<AtomicFile> output;
};

inline constexpr std::size_t assemble_max_sources = 64;
inline constexpr std::size_t assemble_max_pages = 100000;
// Every standard permission bit (print, modify, copy, annotate, fill in,
// extract for accessibility, assemble, print in high quality).
inline constexpr std::uint32_t all_permission_bits = 0xF3C;

}  // namespace vl
