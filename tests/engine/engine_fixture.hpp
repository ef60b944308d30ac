// A test-owned engine state over the real libpdfium.so of this build, with
// the fixture documents the content tests share.
#pragma once

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "core/engine/engine_state.hpp"
#include "tests/engine/pdf_fixture.hpp"

namespace vl::test {

// The bound library of the build, initialised once; null when it is absent.
const PdfiumApi* real_library();

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void make_state(std::uint64_t budget = 64ull << 20);
  DocInfo open_ok(const std::filesystem::path& path,
                  const std::optional<std::string>& password = std::nullopt);
  OpenDocument& doc(std::uint32_t id) { return *state->documents.at(id); }

  std::unique_ptr<EngineState> state;
  std::atomic<std::uint64_t> fake_now{0};
  std::atomic<std::uint64_t> fake_step{0};  // 0: the clock stands still
};

// Fixture files, written once per test process.
std::filesystem::path text_pdf();        // two lines of plain text
std::filesystem::path five_pages_pdf();  // links and destinations on page 0
std::filesystem::path rotated_pdf();     // /Rotate 90 with an offset crop box
std::filesystem::path image_pdf();       // one image in the middle of the page
std::filesystem::path beyond_bmp_pdf();  // a font whose "A" maps to U+1D400
// qpdf --encrypt of text_pdf() with passwords "user" and "owner".
std::filesystem::path encrypted_pdf(const std::string& bits, const std::string& extra);

}  // namespace vl::test
