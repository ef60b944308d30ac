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

TEST(CommandError, OsErrorTextCarriesMessageAndHexNumber) {
  EXPECT_EQ(os_error_text("open", ENOENT), "open: No such file or directory (0x00000002)");
}

}  // namespace
}  // namespace vl
