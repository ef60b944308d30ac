// vellora-testhost: serves the embedded front end and the real command layer
// over loopback HTTP so that a browser can drive the page in tests.
//
//   vellora-testhost [--port N] [files...]
//
// Prints "listening http://127.0.0.1:<port>/" first, then serves until killed
// or until its standard input closes.

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/certstore/certstore.hpp"
#include "app/commands/commands.hpp"
#include "app/dispatch/args.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/transport.hpp"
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
  std::unique_ptr<shell::RequestPipeline> pipeline;
  shell::ShellCommandTable test_commands;
  std::string host_header;
  std::string origin;

  // The certificate database's password dialog, played from a queue the
  // test fills: each question takes the next answer (a text, or null for a
  // cancel); with none queued it is cancelled. Every question is recorded.
  std::mutex password_mutex;
  std::deque<std::optional<std::string>> password_answers;
  Json password_asked = Json::array();

  void handle(HttpRequest request, shell::Responder respond);
  void register_test_commands();
  void install_password_prompt();
};

void Host::install_password_prompt() {
  set_password_prompt([this](PasswordRequest request, PasswordAnswer answer) {
    // Answered on the loop thread, as the window answers on its main thread.
    auto held = std::make_shared<PasswordAnswer>(std::move(answer));
    loop.post([this, request = std::move(request), held] {
      std::optional<std::string> value;
      {
        std::lock_guard lock(password_mutex);
        password_asked.push_back(Json{{"token", request.token}, {"retry", request.retry}});
        if (!password_answers.empty()) {
          value = std::move(password_answers.front());
          password_answers.pop_front();
        }
      }
      (*held)(std::move(value));
    });
  });
}

void Host::handle(HttpRequest request, shell::Responder respond) {
  // Only pages of this very origin reach it: a foreign Host header is a name
  // that resolved here by accident or by rebinding.
  auto host = request.headers.find("host");
  if (host == request.headers.end() || (host->second != host_header)) {
    return respond({403, "text/plain; charset=utf-8", "unknown host", {}});
  }
  auto origin_header = request.headers.find("origin");
  shell::PageRequest page;
  page.method = std::move(request.method);
  page.path = std::move(request.path);
  page.body = std::move(request.body);
  page.from_page = origin_header == request.headers.end() || origin_header->second == origin;
  page.gone = std::move(request.gone);
  pipeline->handle(std::move(page), std::move(respond));
}

// What a test may do to the host beyond the page's own commands: queue
// dialog answers, raise events, play a second launch, read the timing marks.
void Host::register_test_commands() {
  test_commands.add("dialog", [this](const shell::ShellCall& call) {
    ArgReader args(call.name, call.args);
    Json answers = args.value("answers", [](const Json& json) -> std::expected<Json, std::string> {
      if (!json.is_array()) return std::unexpected(invalid_type_text(json, "a sequence"));
      return json;
    });
    if (args.failed()) return call.respond(shell::shell_rejection(args.error()));
    window.queue_answers(answers);
    call.respond(shell::json_reply(nullptr));
  });
  test_commands.add("event", [this](const shell::ShellCall& call) {
    ArgReader args(call.name, call.args);
    std::string event = args.string("event");
    if (args.failed()) return call.respond(shell::shell_rejection(args.error()));
    events.emit(event, call.args.contains("payload") ? call.args["payload"] : Json(nullptr));
    call.respond(shell::json_reply(nullptr));
  });
  // How many event polls the host holds: a test waits for every listener's
  // poll to be parked before it raises the next event.
  test_commands.add("polls", [this](const shell::ShellCall& call) {
    call.respond(shell::json_reply(Json(events.parked())));
  });
  test_commands.add("second_launch", [this](const shell::ShellCall& call) {
    ArgReader args(call.name, call.args);
    std::vector<std::string> launch_args = args.strings("args");
    std::string cwd = args.string("cwd");
    if (args.failed()) return call.respond(shell::shell_rejection(args.error()));
    shell::LaunchMessage message;
    message.args.push_back("vellora");
    for (auto& arg : launch_args) message.args.push_back(std::move(arg));
    message.cwd = std::move(cwd);
    shell::single_instance_open_files(*state, message, window);
    call.respond(shell::json_reply(nullptr));
  });
  test_commands.add("password", [this](const shell::ShellCall& call) {
    const Json& answers = call.args.contains("answers") ? call.args["answers"] : Json();
    if (!answers.is_array()) return call.respond(shell::shell_rejection("answers: a sequence of texts or nulls"));
    std::lock_guard lock(password_mutex);
    for (const Json& a : answers) {
      if (a.is_string())
        password_answers.emplace_back(a.get<std::string>());
      else
        password_answers.emplace_back(std::nullopt);
    }
    call.respond(shell::json_reply(nullptr));
  });
  test_commands.add("password_asked", [this](const shell::ShellCall& call) {
    std::lock_guard lock(password_mutex);
    call.respond(shell::json_reply(password_asked));
  });
  test_commands.add("timing", [](const shell::ShellCall& call) { call.respond(shell::json_reply(timing_json())); });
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
  static CommandTable table = shell::host_commands();
  static Dispatcher dispatcher(*state, table);
  host.state = state;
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
  host.register_test_commands();
  host.install_password_prompt();
  host.pipeline = std::make_unique<shell::RequestPipeline>(shell::RequestPipeline::Config{
      &dispatcher, std::shared_ptr<CallerWindow>(std::shared_ptr<CallerWindow>(), &host.window), &host.window,
      &host.events, shell::content_security_policy(host.origin), &host.test_commands});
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
