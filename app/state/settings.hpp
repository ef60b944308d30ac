// The user's settings: the record, its strict JSON reading, normalisation,
// the settings file under $XDG_CONFIG_HOME/com.orvane.vellora/, and the
// window colours that follow from the theme.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace vl {

// An http:// address of a public RFC 3161 time-stamp service. The front end's
// copy of the default must be the same address.
inline constexpr std::string_view default_timestamp_url = "http://timestamp.digicert.com";

struct Settings {
  std::string theme = "system";
  bool auto_reload = true;
  bool night = false;
  bool sign_timestamp = false;
  std::string sign_timestamp_url{default_timestamp_url};
  bool sign_ltv = false;
  std::string sign_reason;
  std::string sign_location;

  bool operator==(const Settings&) const = default;
};

Settings settings_default();

// Reads the object form or the positional array form. Any fault (wrong type,
// null, more than eight array values, a value that is neither object nor
// array) refuses the whole value; the text says what was wrong. A text of
// any length is taken: normalising keeps what a setting can use of it (the
// first 200 characters of a reason), and the request and file caps bound
// what is read.
std::expected<Settings, std::string> settings_from_json(const Json& value);
// The same from file text, which must also be strict JSON (no byte-order
// mark, no repeated key, nothing after the value).
std::expected<Settings, std::string> settings_from_text(std::string_view text);

Settings normalize_settings(Settings settings);
// Control characters removed, then cut to 200 Unicode characters.
std::string clean_setting_text(std::string_view text);
// The address rule of sign_timestamp_url: the trimmed address, or the default.
std::string normalize_timestamp_url(std::string_view url);

Json settings_to_json(const Settings& settings);
// The file form: two-space indented object, no newline after the brace.
std::string settings_file_text(const Settings& settings);

// $XDG_CONFIG_HOME (or ~/.config)/com.orvane.vellora/settings.json; nothing
// when neither a configuration folder nor a home folder is known.
std::optional<std::filesystem::path> settings_path();
// The stored settings, normalised; the defaults when the file is missing,
// unreadable or invalid in any way.
Settings load_settings(const std::optional<std::filesystem::path>& path);
// Writes the file (creating its folder). A failure ("write_failed", a full
// disk) is the caller's to report: the page tells the user the choice holds
// for this run only. No path: nothing to write, no failure.
Result<void> save_settings_file(const std::optional<std::filesystem::path>& path, const Settings& settings);

// What the window does with a theme text.
enum class WindowTheme { dark, light, follow_system };
WindowTheme window_theme(std::string_view theme);

struct Rgba {
  std::uint8_t red, green, blue, alpha;
  bool operator==(const Rgba&) const = default;
};
inline constexpr Rgba dark_background{32, 33, 36, 255};    // #202124
inline constexpr Rgba light_background{232, 234, 237, 255};  // #e8eaed
// The background for a theme; for "follow the system" the caller passes what
// the window reports after the theme was set (nothing when it cannot say).
Rgba theme_background(std::string_view theme, std::optional<bool> window_is_dark);

}  // namespace vl
