// Who the program is: the names and the version it gives itself everywhere
// (per-user folders, the window, the desktop entry). The values are set once,
// at the top of the build (CMakeLists.txt), which packaging reads too.
#pragma once

#include <string_view>

namespace vl {

// Also the name of every per-user folder of the program and of its icon.
inline constexpr std::string_view app_id = VL_APP_ID;
inline constexpr std::string_view product_name = VL_PRODUCT_NAME;
inline constexpr std::string_view package_name = VL_PACKAGE_NAME;
inline constexpr std::string_view app_version = VL_VERSION;

}  // namespace vl
