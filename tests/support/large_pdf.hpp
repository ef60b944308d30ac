// Large PDF files that take almost no room on disk, and the memory that work
// on them holds at its peak: shared by the tests that bound the memory of
// export, hidden-content counting, signing and the signature check.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vl::testing {

// A figure of this process's /proc/self/status in KiB ("VmRSS:", "VmHWM:"),
// or -1 when the line is missing.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// How far this process's resident peak rose, while `work` ran, above what it
// held when the work began, in KiB.
template <class Work>
long peak_growth_kib(Work&& work) {
  const long before = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  work();
  return status_kib("VmHWM:") - before;
}

// Writes a PDF object by object, numbered from 1 in the order written, with
// a classic cross-reference table and a trailer whose /Root is object 1. A
// stream's data can be a run of zeros the file leaves as a hole, so a file
// of a gigabyte takes a few kilobytes of disk and no time to write.
class SparsePdfWriter {
 public:
  explicit SparsePdfWriter(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0) << path;
    put("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
  }
  ~SparsePdfWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  SparsePdfWriter(const SparsePdfWriter&) = delete;
  SparsePdfWriter& operator=(const SparsePdfWriter&) = delete;

  // An object whose body is `body`; answers where the body starts.
  std::uint64_t object(std::string_view body) {
    begin();
    const std::uint64_t at = end_;
    put(body);
    put("\nendobj\n");
    return at;
  }

  // A stream holding `data`; `entries` are its dictionary's keys but /Length.
  std::uint64_t stream(std::string_view entries, std::string_view data) {
    begin();
    put("<< " + std::string(entries) + " /Length " + std::to_string(data.size()) + " >>\nstream\n");
    const std::uint64_t at = end_;
    put(data);
    put("\nendstream\nendobj\n");
    return at;
  }

  // A stream of `size` zero bytes left as a hole; answers where its data starts.
  std::uint64_t zeros(std::string_view entries, std::uint64_t size) {
    begin();
    put("<< " + std::string(entries) + " /Length " + std::to_string(size) + " >>\nstream\n");
    const std::uint64_t at = end_;
    end_ += size;
    put("\nendstream\nendobj\n");
    return at;
  }

  // The cross-reference table and the trailer; answers the file's size.
  std::uint64_t finish() {
    const std::uint64_t xref = end_;
    put("xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n");
    char row[32];
    for (std::uint64_t o : offsets_) {
      std::snprintf(row, sizeof row, "%010llu 00000 n \n", static_cast<unsigned long long>(o));
      put(row);
    }
    put("trailer\n<< /Size " + std::to_string(offsets_.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
        std::to_string(xref) + "\n%%EOF\n");
    return end_;
  }

  // Overwrites bytes already written (a signature's contents, a damaged byte).
  void write_at(std::uint64_t at, std::string_view bytes) {
    EXPECT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  }

  std::uint64_t size() const { return end_; }

 private:
  void begin() {
    offsets_.push_back(end_);
    put(std::to_string(offsets_.size()) + " 0 obj\n");
  }
  void put(std::string_view text) {
    write_at(end_, text);
    end_ += text.size();
  }

  int fd_;
  std::uint64_t end_ = 0;
  std::vector<std::uint64_t> offsets_;
};

}  // namespace vl::testing
