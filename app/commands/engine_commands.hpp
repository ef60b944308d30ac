// The engine's commands (opening, properties, rendering and its
// cancellation, closing, the start-up document, timing marks) and the
// viewing commands (page text, links, outline, destinations, search, links
// opened by the system).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/command_table.hpp"
#include "core/engine/engine.hpp"
#include "core/files/sparse_file.hpp"

namespace vl {

struct AppState;

// open_document, properties, render_page, cancel_render, close_document,
// startup_document, report_mark
void register_engine_commands(CommandTable& table);
// page_text, page_links, outline, dest_y, search, open_url
void register_viewing_commands(CommandTable& table);

// Nested argument records.
std::expected<RenderRequest, std::string> read_render_request(const Json& json);
std::expected<SearchQuery, std::string> read_search_query(const Json& json);

// {"modified_ms", "size"}: a file's stamp as the page compares it
// (file_stamp, and the stamp of startup_document).
Json to_json(const VersionStamp& stamp);

// The name report_mark records after "ui_": ASCII letters, digits and "_",
// at most 40 of them.
std::string clean_mark_name(std::string_view name);
// Writes the timing log once per run (when VLRA_TIMING_LOG names a .json
// file); every failure is ignored.
void write_timing_log(AppState& state);

}  // namespace vl
