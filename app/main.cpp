// Entry of the viewer. The window host replaces the body below with its full
// start-up (engine, window, event loop).
#include <cstdio>
#include <string>
#include <vector>

#include "app/commands/commands.hpp"
#include "app/startup/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto paths = vl::startup_paths(args, 1, vl::current_dir_or_empty());
  auto state = vl::make_app_state(std::move(paths));
  auto table = vl::all_commands();
  std::fprintf(stderr, "vellora: this build has no window yet\n");
  return 1;
}
