/*
 * Registers three window commands and runs them against the window that made the call. Full screen
 * answers directly. The two dialog commands are coroutines: each checks its arguments, hands the
 * window a callback that owns the sending half of a reply slot, and suspends on the receiving half
 * until the dialog answers. A chosen path is then entered in the path registry and the resulting
 * record goes back as JSON, while no path becomes JSON null.
 */
#include "app/shell/window_commands.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "app/dispatch/args.hpp"
#include "app/state/app_state.hpp"
#include "core/runtime/reply.hpp"

namespace vl {

namespace {

struct FileKind {
  std::string_view kind;
  std::string_view filter_name;
  std::vector<std::string> extensions;
};

// Exact match on the kind, so "jpg" is found while "jpeg", an extension only, gives null. The
// table is static, so the returned pointer stays valid however long a caller keeps it.
const FileKind* find_kind(std::string_view kind) {
  static const FileKind kinds[] = {
      {"pdf", "PDF document", {"pdf"}},
      {"png", "PNG image", {"png"}},
      {"jpg", "JPEG image", {"jpg", "jpeg"}},
  };
  for (const auto& k : kinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

// One UTF-8 character starting at `i` (the text is valid UTF-8: it came from JSON).
std::size_t char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  return 4;
}

// Strips the marker bits from each byte and joins the rest: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
// The caller must keep i + len within the text.
std::uint32_t decode_at(std::string_view text, std::size_t i, std::size_t len) {
  auto byte = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(text[i + k])); };
  switch (len) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    case 3: return ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
  }
}

Reply set_fullscreen(const CommandCall& call) {
  ArgReader args(call);
  bool on = args.boolean("on");
  if (args.failed()) return args.refusal();
  return Json(call.caller.window->set_fullscreen(on));
}

Reply chosen_reply(AppState& state, std::optional<std::string> path, bool folder) {
  if (!path) return Json(nullptr);
  ChosenPath chosen = state.paths.lock()->add_chosen_path(std::filesystem::path(*path), folder);
  return chosen_path_json(chosen);
}

DialogAnswer answer_into(ReplySender<std::optional<std::string>> sender) {
  return [sender = std::move(sender)](std::optional<std::string> path) mutable { sender.send(std::move(path)); };
}

// `call` is taken by value so that it lives in the coroutine frame: it is used again after the
// wait.
Task<Reply> choose_save_path(CommandCall call) {
  ArgReader args(call);
  std::string suggested = args.string("suggestedName");
  std::string kind = args.string("kind");
  std::optional<std::string> near = args.opt_string("near");
  if (args.failed()) co_return args.refusal();
  const FileKind* file_kind = find_kind(kind);
  if (!file_kind) co_return Reply(CommandError{ErrorCode::invalid_request, "unknown file kind"});

  SaveDialogRequest request;
  request.filter_name = std::string(file_kind->filter_name);
  request.extensions = file_kind->extensions;
  request.initial_name = clean_suggested_name(suggested);
  request.start_folder = dialog_start_folder(near);
  auto [sender, receiver] = make_reply_slot<std::optional<std::string>>();
  call.caller.window->show_save_dialog(std::move(request), answer_into(std::move(sender)));
  Result<std::optional<std::string>> answer = co_await std::move(receiver);
  // A failed result means the slot ended without an answer; an answer that holds no path is not an
  // error.
  if (!answer) co_return Reply(CommandError{ErrorCode::internal, "channel closed"});
  co_return chosen_reply(call.app(), std::move(*answer), false);
}

Task<Reply> choose_folder(CommandCall call) {
  ArgReader args(call);
  std::optional<std::string> near = args.opt_string("near");
  if (args.failed()) co_return args.refusal();
  auto [sender, receiver] = make_reply_slot<std::optional<std::string>>();
  call.caller.window->show_folder_dialog(dialog_start_folder(near), answer_into(std::move(sender)));
  Result<std::optional<std::string>> answer = co_await std::move(receiver);
  if (!answer) co_return Reply(CommandError{ErrorCode::internal, "channel closed"});
  co_return chosen_reply(call.app(), std::move(*answer), true);
}

}  // namespace

std::string clean_suggested_name(std::string_view name) {
  static constexpr std::string_view forbidden = "/\\:*?\"<>|";
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < name.size() && kept < 200;) {
    // Clamped so that a lead byte near the end cannot make decode_at read past the view.
    std::size_t len = std::min(char_length(static_cast<unsigned char>(name[i])), name.size() - i);
    std::uint32_t c = decode_at(name, i, len);
    // The c < 0x80 test has to precede the cast: U+012F cut to one byte is 0x2F, a slash, and the
    // letter would be dropped.
    bool drop = c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c < 0x80 && forbidden.find(char(c)) != std::string_view::npos);
    if (!drop) {
      out.append(name.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

std::optional<std::string> dialog_start_folder(const std::optional<std::string>& near) {
  if (!near) return std::nullopt;
  // Works on the text alone: "/a/b.pdf" gives "/a", "/a/b/" gives "/a/b", and a bare "b.pdf" gives
  // an empty path.
  std::filesystem::path folder = std::filesystem::path(*near).parent_path();
  if (folder.empty()) return std::nullopt;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return folder.string();
}

void register_window_commands(CommandTable& table) {
  table.add_main("set_fullscreen", set_fullscreen, true);
  table.add_task("choose_save_path", choose_save_path, true);
  table.add_task("choose_folder", choose_folder, true);
}

}  // namespace vl
