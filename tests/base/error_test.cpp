/*
 * Pins the JSON text a CommandError turns into, down to key order and escaping where the dumped
 * text is compared. Errors go through error_to_json, which writes the code as a word and the
 * detail after it. For refusals about pages, name_pages first adds the page list to a ready-made
 * error, so it has to run before the conversion.
 */
#include "core/base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(CommandError, EveryCodeWritesItsOwnText) {
  const char* expected[] = {
      "engine_missing", "file_not_found", "file_unreadable", "not_pdf_or_damaged",
      "password_required", "unsupported_security", "document_not_open", "page_out_of_range",
      "page_damaged", "invalid_request", "too_large", "not_allowed", "write_failed",
      "cancelled", "internal", "sign_certificate", "sign_failed", "sign_timestamp",
      "sign_revoked"};
  // The numeric value of a code is its index here, so expected must follow the order of the enum
  // and hold one text per code up to error_code_count.
  for (int i = 0; i < error_code_count; ++i) {
    auto json = error_to_json({static_cast<ErrorCode>(i), "x"});
    EXPECT_EQ(json["code"], expected[i]) << i;
  }
}

TEST(CommandError, JsonHasExactlyCodeThenDetailWithEscaping) {
  EXPECT_EQ(error_to_json({ErrorCode::write_failed, ""}).dump(),
            R"({"code":"write_failed","detail":""})");
  EXPECT_EQ(error_to_json({ErrorCode::internal, "a\"b\\c\n\x01"}).dump(),
            R"({"code":"internal","detail":"a\"b\\c\n\u0001"})");
}

// A refusal's pages leave as runs, the first of them as "page"; a list too
// long for a glance is cut to its first runs, still counting every page.
TEST(CommandError, NamedPagesLeaveAsRunsAndTheirCount) {
  struct Case {
    std::vector<std::uint32_t> pages;
    bool others_save;
    const char* json;
  };
  std::vector<std::uint32_t> every_other;
  // Takes 0, 2 and so on to 38: twenty pages, no two adjacent, hence twenty runs. The expected
  // text stops at the sixteenth, [30,30], while pages_named stays 20.
  for (std::uint32_t p = 0; p < 40; p += 2) every_other.push_back(p);
  const Case cases[] = {
      {{4}, true, R"({"code":"page_damaged","detail":"d","page":4,"pages":[[4,4]],"pages_named":1,"others_save":true})"},
      {{0, 1, 2}, false,
       R"({"code":"page_damaged","detail":"d","page":0,"pages":[[0,2]],"pages_named":3,"others_save":false})"},
      {{1, 2, 5, 7, 8, 9}, true,
       R"({"code":"page_damaged","detail":"d","page":1,"pages":[[1,2],[5,5],[7,9]],"pages_named":6,"others_save":true})"},
      {every_other, true,
       R"({"code":"page_damaged","detail":"d","page":0,"pages":[[0,0],[2,2],[4,4],[6,6],[8,8],[10,10],[12,12],)"
       R"([14,14],[16,16],[18,18],[20,20],[22,22],[24,24],[26,26],[28,28],[30,30]],"pages_named":20,"others_save":true})"},
  };
  for (const Case& c : cases) {
    CommandError error{ErrorCode::page_damaged, "d"};
    name_pages(error, c.pages, c.others_save);
    EXPECT_EQ(error_to_json(error).dump(), c.json);
  }
}

TEST(CommandError, OsErrorTextCarriesMessageAndHexNumber) {
  // ENOENT is 2, written in hex and padded to eight digits.
  EXPECT_EQ(os_error_text("open", ENOENT), "open: No such file or directory (0x00000002)");
}

}  // namespace
}  // namespace vl
