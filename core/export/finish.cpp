// The finishing step of an export, on the blocking pool: cleaning first, a
// new password last, one write of the result.
#include "core/base/password.hpp"
#include "core/export/export.hpp"

namespace vl::exporting {

Result<std::vector<std::uint8_t>> finish_export(std::vector<std::uint8_t> bytes, const Security& security,
                                                const Clean& clean) {
  const bool set_password = security.mode == Security::Mode::set;
  if (!clean.any() && !set_password) return bytes;
  auto store = pdf::parse_document(bytes);
  if (!store) return std::unexpected(pdf::parse_error_text(store.error()));
  if (store->encryption) return fail(ErrorCode::internal, "expected an unencrypted document");
  bytes = {};
  if (clean.any()) clean_document(*store, clean);
  if (set_password) {
    if (auto ok = check_password(security.password); !ok) return std::unexpected(ok.error());
    if (auto ok = pdf::encrypt_document(*store, security.password, security.password, all_permission_bits); !ok)
      return std::unexpected(ok.error());
  }
  auto written = pdf::write_document(*store);
  if (!written) return std::unexpected(pdf::save_error_text(written.error()));
  return std::move(*written);
}

}  // namespace vl::exporting
