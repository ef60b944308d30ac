// What the commands that write a file share: the Dest argument, resolving it
// under the paths lock, and the SavedFile reply.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/dispatch/command_table.hpp"
#include "core/export/export.hpp"

namespace vl {

// export_page_image, photos_to_pdf (app/commands/image_commands.cpp).
void register_image_commands(CommandTable& table);

// {"path": text of the path written, invalid sequences replaced}.
Json saved_file_json(const std::filesystem::path& path);
// The reader of a `dest` argument ("internally tagged enum Dest").
std::expected<exporting::Dest, std::string> read_dest_arg(const Json& json);
// Holds the paths lock of AppState for the one call.
Result<exporting::SaveTarget> resolve_dest_locked(AppState& app, const exporting::Dest& dest,
                                                  std::string_view extension);

}  // namespace vl
