// The application commands that talk to the calling window: full screen and
// the save and folder dialogs, whose choices are recorded in the place
// registry. Toolkit-free: each host supplies the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/command_table.hpp"

namespace vl {

// set_fullscreen (main), choose_save_path and choose_folder (tasks).
void register_window_commands(CommandTable& table);

// The suggested name as the save dialog offers it: control characters and
// / \ : * ? " < > | dropped, then cut to 200 characters.
std::string clean_suggested_name(std::string_view name);

// The folder a dialog starts in for `near`: its folder part when that is an
// existing folder (not a link); otherwise the system chooses.
std::optional<std::string> dialog_start_folder(const std::optional<std::string>& near);

}  // namespace vl
