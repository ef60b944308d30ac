/*
 * Asks GIO to launch the default handler for a URI and turns a failure into an internal error.
 */
#include "app/links/open_link.hpp"

#include <gio/gio.h>

namespace vl {

Result<void> open_link_with_system(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  // Copied, because g_error_free releases the message.
  std::string detail = error && error->message ? error->message : "the link could not be opened";
  const int code = error ? error->code : 0;
  if (error) g_error_free(error);
  return fail(ErrorCode::internal, detail + " (os error " + std::to_string(code) + ")");
}

}  // namespace vl
