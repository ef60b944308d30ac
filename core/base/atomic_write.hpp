// The one way the back end puts a finished file on disk: the bytes go to a
// hidden temporary file beside the target (".<name>.<12 hex>.vellora-tmp",
// created exclusively with mode 0600), are forced to disk, get the replaced
// file's mode and user.* extended attributes (where a downloaded file keeps
// its origin), and the temporary file is renamed over the target; the folder
// is then synced too. A reader sees the old file or the whole new one. A
// symbolic link as target is followed, so the file it points to is replaced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/base/error.hpp"

namespace vl {

struct AtomicWriteOptions {
  // Mode of a file that did not exist before; nothing: 0666 less the umask.
  std::optional<mode_t> new_file_mode;
};

// Failures: "invalid_request" "no file name"; "internal" "random: ...";
// "write_failed" with "<target>: <system error>" (creating, syncing, moving)
// or the system error alone (writing). The temporary file is removed after a
// failure and the target is untouched.
Result<void> atomic_write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                          const AtomicWriteOptions& options = {});

// Copies the user.* extended attributes of `from` to the open file `to_fd`
// (values over 65536 bytes are skipped); silently does nothing where the file
// system has none.
void copy_user_xattrs(const std::filesystem::path& from, int to_fd);

}  // namespace vl
