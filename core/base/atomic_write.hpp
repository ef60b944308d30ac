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
#include <ctime>
#include <filesystem>
#include <functional>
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
// failure (also when its folder was renamed meanwhile) and the target is
// untouched.
Result<void> atomic_write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                          const AtomicWriteOptions& options = {});

class UnnamedFile;

// The same steps for a file written piece by piece: create() makes the
// temporary file, write() appends, commit() puts it in place. An AtomicFile
// dropped before its commit removes its temporary file, so every way out of a
// failed export leaves the folder as it was.
class AtomicFile {
 public:
  static Result<AtomicFile> create(const std::filesystem::path& target,
                                   const AtomicWriteOptions& options = {});
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  // "write_failed" with the system error alone.
  Result<void> write(std::span<const std::uint8_t> bytes);
  // Appends the whole of `from`, a piece at a time; "write_failed" also
  // when it no longer reads.
  Result<void> write(const UnnamedFile& from);
  // Syncs the data, gives it the replaced file's mode and user attributes and
  // renames it over the target.
  Result<void> commit();
  // For a name chosen as free: the rename never replaces a file. When a file
  // of that name appeared meanwhile, `next_name` gives another name in the
  // same folder (at most 64 times). Answers the path the file now has.
  Result<std::filesystem::path> commit_new(const std::function<std::filesystem::path()>& next_name);

  const std::filesystem::path& target() const { return target_; }

 private:
  AtomicFile() = default;
  Result<void> finish_data(bool replacing);
  CommandError give_up(CommandError error);

  std::filesystem::path target_;   // links resolved
  std::filesystem::path folder_;
  // The temporary file is named in the folder held open, not by its path:
  // a folder renamed while the file is written still has it removed.
  int folder_fd_ = -1;
  std::string temporary_;
  std::string shown_;              // the target as given, for details
  std::optional<mode_t> new_file_mode_;
  int fd_ = -1;
  bool done_ = false;
};

// A file with no name, for an output made before anyone says where it
// goes (a long job's prepared result): appended to as it is made, read back
// in pieces, and gone with its last holder, or with the process however it
// ends, so a cancelled or failed job leaves nothing behind. Held in memory
// instead, a compressed 200 MiB file stayed in the process until it was
// saved.
class UnnamedFile {
 public:
  // In `folder` when it takes one (O_TMPFILE; where that is refused, a name
  // unlinked at once), else in the system's temporary folder.
  // "write_failed" with the system error.
  static Result<UnnamedFile> create(const std::filesystem::path& folder = {});
  UnnamedFile(UnnamedFile&& other) noexcept;
  UnnamedFile& operator=(UnnamedFile&&) = delete;
  ~UnnamedFile();

  // Appends; "write_failed" with the system error alone.
  Result<void> write(std::span<const std::uint8_t> bytes);
  // Reads exactly [at, at + out.size()); false when it cannot.
  bool read(std::uint64_t at, std::span<std::uint8_t> out) const;
  std::uint64_t size() const { return size_; }

 private:
  UnnamedFile() = default;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Removes, from `folder`, the temporary files of our own naming pattern that
// a killed run left: regular files of this user, last changed more than a day
// before `now`, that no open write holds locked. Answers how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::time_t now);

// Copies the user.* extended attributes of `from` to the open file `to_fd`
// (values over 65536 bytes are skipped); silently does nothing where the file
// system has none.
void copy_user_xattrs(const std::filesystem::path& from, int to_fd);

}  // namespace vl
