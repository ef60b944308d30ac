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
    flush();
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
    flush();
    end_ += size;
    put("\nendstream\nendobj\n");
    return at;
  }

  // Bytes between objects as they are (a comment, white space, bytes
  // nothing refers to), `times` over.
  void between(std::string_view bytes, std::uint64_t times = 1) {
    for (std::uint64_t i = 0; i < times; ++i) put(bytes);
  }
  // Zero bytes between objects (white space), left as a hole.
  void hole(std::uint64_t size) {
    flush();
    end_ += size;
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
    flush();
    return end_;
  }

  // Overwrites bytes already written (a signature's contents, a damaged byte).
  void write_at(std::uint64_t at, std::string_view bytes) {
    flush();
    EXPECT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  }

  std::uint64_t size() const { return end_; }

 private:
  void begin() {
    offsets_.push_back(end_);
    put(std::to_string(offsets_.size()) + " 0 obj\n");
  }
  // Gathered into pieces of 1 MiB: a file of a million objects took a
  // system call for each.
  void put(std::string_view text) {
    if (pending_.empty()) pending_at_ = end_;
    pending_.append(text);
    end_ += text.size();
    if (pending_.size() >= (1u << 20)) flush();
  }
  void flush() {
    if (pending_.empty()) return;
    const std::string piece = std::move(pending_);
    pending_.clear();
    EXPECT_EQ(::pwrite(fd_, piece.data(), piece.size(), static_cast<off_t>(pending_at_)),
              static_cast<ssize_t>(piece.size()));
  }

  int fd_;
  std::string pending_;
  std::uint64_t pending_at_ = 0;
  std::uint64_t end_ = 0;
  std::vector<std::uint64_t> offsets_;
};

// A file of many small objects: `pages` pages, each with a short content
// stream and `links` link annotations of its own (a million objects at
// 10,000 pages of 98 links: 110 MB). What takes time and memory in it is
// the number of objects, not their data.
inline std::uint64_t write_many_objects_pdf(const std::filesystem::path& path, std::uint32_t pages,
                                            std::uint32_t links) {
  SparsePdfWriter file(path);
  const std::uint64_t stride = 2 + links, first = 3;
  std::string kids;
  for (std::uint64_t i = 0; i < pages; ++i) kids += std::to_string(first + i * stride) + " 0 R ";
  file.object("<< /Type /Catalog /Pages 2 0 R >>");
  file.object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (std::uint64_t i = 0; i < pages; ++i) {
    const std::uint64_t n = first + i * stride;
    std::string annots;
    for (std::uint64_t k = 0; k < links; ++k) annots += std::to_string(n + 2 + k) + " 0 R ";
    file.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(n + 1) +
                " 0 R /Annots [" + annots + "] >>");
    file.stream("", "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(i + 1) + ") Tj ET");
    for (std::uint64_t k = 0; k < links; ++k)
      file.object("<< /Type /Annot /Subtype /Link /Rect [" + std::to_string(k) + " 0 " + std::to_string(k + 5) +
                  " 10] /Border [0 0 0] >>");
  }
  return file.finish();
}

}  // namespace vl::testing
