// A long job's prepared output as tests make and read it: bytes into a file
// of no name, and the bytes such a file holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/runtime/jobs.hpp"

namespace vl::testing {

inline PreparedFile prepared_file(const std::vector<std::uint8_t>& bytes) {
  auto file = UnnamedFile::create();
  EXPECT_TRUE(file);
  if (!file) return nullptr;
  EXPECT_TRUE(file->write(bytes));
  return std::make_shared<UnnamedFile>(std::move(*file));
}

inline std::vector<std::uint8_t> bytes_of(const UnnamedFile& file) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(file.size()));
  EXPECT_TRUE(file.read(0, out));
  return out;
}

}  // namespace vl::testing
