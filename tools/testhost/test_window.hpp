// The test host's window "main": dialogs answered from a queue a test fills,
// events into the shared event hub, everything else remembered in memory.
#pragma once

#include <deque>
#include <mutex>

#include "app/shell/shell.hpp"
#include "tools/testhost/main_loop.hpp"

namespace vl::testhost {

class TestWindow final : public shell::Window, public shell::ShellHost {
 public:
  TestWindow(MainLoop& loop, shell::EventHub& events) : loop_(loop), events_(events) {}

  void queue_answers(const Json& answers);

  bool set_fullscreen(bool on) override {
    fullscreen_ = on;
    return on;
  }
  // From any thread (save_settings runs as a task): kept on the loop.
  void apply_theme(std::string_view theme) override {
    loop_.post([this, theme = std::string(theme)] { theme_ = theme; });
  }
  void present() override { ++presented_; }
  void emit(std::string_view event, Json payload) override { events_.emit(event, std::move(payload)); }
  void show_save_dialog(SaveDialogRequest request, DialogAnswer answer) override;
  void show_folder_dialog(std::optional<std::string> start_folder, DialogAnswer answer) override;

  void set_title(const std::string& title) override { title_ = title; }
  void open_dialog(const shell::OpenDialogOptions& options, std::function<void(Json)> answer) override;
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    loop_.post_after(delay, std::move(fn));
  }
  // Requests arrive on the server's threads; commands run on the loop.
  void on_main(std::function<void()> fn) override { loop_.post(std::move(fn)); }

 private:
  Json next_answer();

  MainLoop& loop_;
  shell::EventHub& events_;
  std::mutex mutex_;
  std::deque<Json> answers_;
  bool fullscreen_ = false;
  std::string theme_;
  std::string title_ = "Vellora";
  int presented_ = 0;
};

}  // namespace vl::testhost
