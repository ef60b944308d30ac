/*
 * Passes one empty table through the ten register functions in turn and returns it; a group
 * without a call here is missing from the result.
 */
#include "app/commands/commands.hpp"

namespace vl {

CommandTable all_commands() {
  CommandTable table;
  register_settings_commands(table);
  register_small_commands(table);
  register_engine_commands(table);
  register_viewing_commands(table);
  register_export_commands(table);
  register_compress_commands(table);
  register_ocr_commands(table);
  register_certificate_commands(table);
  register_signature_commands(table);
  register_sign_commands(table);
  return table;
}

}  // namespace vl
