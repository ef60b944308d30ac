// vellora-testhost: serves the embedded front end and the real command layer
// over loopback HTTP so that a browser can drive the page in tests.
//
//   vellora-testhost [--port N] [files...]
//
// Prints "listening http://127.0.0.1:<port>/" first, then serves until killed
// or until its standard input closes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/commands.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/transport.hpp"
#include "app/shell/window_commands.hpp"
#include "app/startup/engine_startup.hpp"
#include "app/startup/startup.hpp"
#include "app/state/app_state.hpp"
#include "tools/testhost/http_server.hpp"
#include "tools/testhost/main_loop.hpp"
#include "tools/testhost/test_window.hpp"

namespace vl::testhost {
namespace {

// Started before the server: the engine, the first document, AppState.
StartedApp& app() {
  static StartedApp started;
  return started;
}

Json timing_json() {
  Json marks = Json::array();
  for (const TimingMark& mark : timing_marks(*app().engine)) marks.push_back(Json{{"name", mark.name}, {"ms", mark.ms}});
  return marks;
}

struct Host {
  MainLoop loop;
  shell::EventHub events;
  TestWindow window{loop, events};
  AppState* state = nullptr;
  const Dispatcher* dispatcher = nullptr;
  std::shared_ptr<CallerWindow> caller{std::shared_ptr<CallerWindow>(), &window};
  std::string origin;
  std::string host_header;
  std::string csp;

  void handle(HttpRequest request, shell::Responder respond);
  void handle_test(const std::string& name, const Json& args, shell::Responder respond);
};

void Host::handle(HttpRequest request, shell::Responder respond) {
  // Only pages of this very origin reach it: a foreign Host header is a name
  // that resolved here by accident or by rebinding.
  auto host = request.headers.find("host");
  if (host == request.headers.end() || (host->second != host_header)) {
    return respond({403, "text/plain; charset=utf-8", "unknown host", {}});
  }
  shell::Route route = shell::route_request(request.method, request.path);
  switch (route.kind) {
    case shell::RouteKind::asset:
      return respond(shell::asset_reply(route.name, csp));
    case shell::RouteKind::bad_method:
      return respond({405, "text/plain; charset=utf-8", "method not allowed", {}});
    case shell::RouteKind::not_found:
      return respond({404, "text/plain; charset=utf-8", "not found", {}});
    default:
      break;
  }
  auto origin_header = request.headers.find("origin");
  if (origin_header != request.headers.end() && origin_header->second != origin)
    return respond(shell::shell_rejection("the caller is not the window \"main\""));

  if (route.kind == shell::RouteKind::shell) {
    loop.post([this, name = route.name, body = std::move(request.body), respond] {
      shell::handle_shell_command(name, body, window, events, respond);
    });
    return;
  }
  if (route.kind == shell::RouteKind::test) {
    auto args = shell::parse_arguments(request.body);
    if (!args) return respond(shell::shell_rejection("test " + route.name + ": the arguments are not a JSON object"));
    return handle_test(route.name, *args, respond);
  }
  // Commands run on the loop thread, as on the product's main thread.
  loop.post([this, name = route.name, body = std::move(request.body), respond] {
    bool taken = dispatcher->dispatch(name, body, Caller{caller},
                                      [respond](Reply reply) { respond(shell::http_reply(reply)); });
    if (!taken) respond(shell::shell_rejection(not_found_text(name)));
  });
}

void Host::handle_test(const std::string& name, const Json& args, shell::Responder respond) {
  if (name == "dialog") {
    if (!args.contains("answers") || !args["answers"].is_array())
      return respond(shell::shell_rejection("test dialog: `answers` must be a list"));
    window.queue_answers(args["answers"]);
    return respond(shell::json_reply(nullptr));
  }
  if (name == "event") {
    if (!args.contains("event") || !args["event"].is_string())
      return respond(shell::shell_rejection("test event: `event` must be a text"));
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    events.emit(args["event"].get<std::string>(), std::move(payload));
    return respond(shell::json_reply(nullptr));
  }
  if (name == "second_launch") {
    if (!args.contains("args") || !args["args"].is_array() || !args.contains("cwd") || !args["cwd"].is_string())
      return respond(shell::shell_rejection("test second_launch: needs `args` (list) and `cwd` (text)"));
    shell::LaunchMessage message;
    message.args.push_back("vellora");
    for (const Json& arg : args["args"]) {
      if (!arg.is_string()) return respond(shell::shell_rejection("test second_launch: `args` holds texts only"));
      message.args.push_back(arg.get<std::string>());
    }
    message.cwd = args["cwd"].get<std::string>();
    loop.post([this, message = std::move(message), respond] {
      shell::single_instance_open_files(*state, message, window);
      respond(shell::json_reply(nullptr));
    });
    return;
  }
  if (name == "timing") {
    return respond(shell::json_reply(timing_json()));
  }
  respond(shell::shell_rejection("test command " + name + " not found"));
}

int serve(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  int port = 0;
  std::vector<std::string> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      args.emplace_back(argv[i]);
    }
  }

  static Host host;
  // The page engine library is built at the top of the build tree, not
  // beside the test host.
  std::vector<std::filesystem::path> library_dirs = engine_library_dirs();
  library_dirs.emplace_back(VL_PDFIUM_DIR);
  app() = start_before_window(args, start, library_dirs);
  static AppState* state = app().state.get();
  static CommandTable table = [] {
    CommandTable t = all_commands();
    register_window_commands(t);
    return t;
  }();
  static Dispatcher dispatcher(*state, table);
  host.state = state;
  host.dispatcher = &dispatcher;
  // The test host's window exists from the start: the same set-up as the
  // product's, done before the loop and the server run.
  timing_mark(*app().engine, "window_created");
  setup_settings(*state, &host.window);

  static HttpServer server([](HttpRequest request, shell::Responder respond) {
    host.handle(std::move(request), std::move(respond));
  });
  int bound = server.bind(port);
  if (bound < 0) {
    std::fprintf(stderr, "vellora-testhost: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  host.origin = "http://127.0.0.1:" + std::to_string(bound);
  host.host_header = "127.0.0.1:" + std::to_string(bound);
  host.csp = shell::content_security_policy(host.origin);
  host.loop.start();
  std::thread([] { server.serve(); }).detach();
  std::printf("listening http://127.0.0.1:%d/\n", bound);
  std::fflush(stdout);

  // Serve until the test that started us lets go of our standard input.
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  std::_Exit(0);
}

}  // namespace
}  // namespace vl::testhost

int main(int argc, char** argv) { return vl::testhost::serve(argc, argv); }
