// Registration of the application commands, one function per group. A
// command whose group is not built is simply absent (answered as not found).
#pragma once

#include "app/dispatch/command_table.hpp"

namespace vl {

struct AppState;
class CallerWindow;

// get_settings, save_settings
void register_settings_commands(CommandTable& table);
// take_pending_paths, file_stamp, task_progress, cancel_task, discard_prepared
void register_small_commands(CommandTable& table);

// open_document, properties, render_page, cancel_render, close_document,
// startup_document, report_mark (app/commands/engine_commands.hpp)
void register_engine_commands(CommandTable& table);
// page_text, page_links, outline, dest_y, search, cancel_search, open_url
void register_viewing_commands(CommandTable& table);
// list_certificates, create_signing_id, delete_signing_id (the user's
// certificate database, app/certstore)
void register_certificate_commands(CommandTable& table);
// check_signatures (app/commands/signature_commands.cpp)
void register_signature_commands(CommandTable& table);
// sign_document (app/commands/sign_commands.cpp)
void register_sign_commands(CommandTable& table);

// export_pdf, inspect_hidden, save_prepared (app/commands/export_commands.hpp)
void register_export_commands(CommandTable& table);
// compress_pdf (app/commands/compress_commands.cpp)
void register_compress_commands(CommandTable& table);
// ocr_pdf, ocr_languages (app/commands/ocr_commands.cpp)
void register_ocr_commands(CommandTable& table);

// Every group that is built, in one table.
CommandTable all_commands();

// The settings part of the window set-up hook: loads settings.json,
// normalises it, applies the theme to the main window when there is one, and
// stores the result in AppState. Never writes the file, never fails.
void setup_settings(AppState& state, CallerWindow* main_window);

}  // namespace vl
