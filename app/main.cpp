// Temporary entry until the command layer lands: window only.
#include <unistd.h>

#include <cstdio>

#include "app/shell/shell.hpp"

namespace {
class StubSink : public vl::shell::CommandSink {
 public:
  void call(const std::string& name, vl::Json args, vl::shell::Window*, vl::shell::Responder respond) override {
    if (name.starts_with("report_")) std::fprintf(stderr, "%s %s\n", name.c_str(), args.dump().c_str());
    if (name == "take_pending_paths") return respond(vl::shell::command_success(vl::Json::array()));
    if (name == "startup_document" || name == "report_mark") return respond(vl::shell::command_success(nullptr));
    if (name == "get_settings") return respond(vl::shell::command_success(vl::Json::object()));
    respond(vl::shell::shell_rejection("command " + name + " not found"));
  }
};
}  // namespace

int main(int argc, char** argv) {
  static StubSink sink;
  static vl::shell::SingleInstance instance;
  vl::shell::LaunchMessage message;
  for (int i = 0; i < argc; ++i) message.args.emplace_back(argv[i]);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) message.cwd = cwd;
  auto outcome = instance.claim_or_hand_off(message);
  if (outcome == vl::shell::SingleInstance::Outcome::handed_off) return 0;
  vl::shell::ShellConfig config;
  config.commands = &sink;
  config.instance = outcome == vl::shell::SingleInstance::Outcome::primary ? &instance : nullptr;
  config.on_second_launch = [](vl::shell::LaunchMessage, vl::shell::Window& w) {
    w.present();
    w.emit("open-files", nullptr);
  };
  vl::shell::run_window(std::move(config));
}
