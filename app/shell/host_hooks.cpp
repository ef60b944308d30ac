#include "app/startup/startup.hpp"
#include "app/state/app_state.hpp"
#include "app/shell/shell.hpp"

namespace vl::shell {

namespace {
const std::pair<std::string, std::string> no_store{"Cache-Control", "no-store"};
}  // namespace

HttpReply http_reply(const Reply& reply) {
  switch (reply.kind()) {
    case Reply::Kind::json:
      return {200, "application/json", reply.body(), {no_store}};
    case Reply::Kind::bytes:
      return {200, "application/octet-stream", reply.body(), {no_store}};
    case Reply::Kind::error:
    case Reply::Kind::refusal:
      break;
  }
  return {400, "application/json", reply.body(), {no_store}};
}

void single_instance_open_files(AppState& state, const LaunchMessage& message, Window& window) {
  std::vector<std::string> paths = startup_paths(message.args, 1, std::filesystem::path(message.cwd));
  {
    auto pending = state.pending_paths->lock();
    for (auto& path : paths) pending->push_back(std::move(path));
  }
  window.present();
  window.emit("open-files", nullptr);
}

}  // namespace vl::shell
