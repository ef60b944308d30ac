/*
 * Dialogs are answered from a first-in, first-out queue, and the callback runs before the show
 * call returns. Open dialogs get the queued JSON unchanged; save and folder dialogs reduce it to
 * one path.
 */
#include "tools/testhost/test_window.hpp"

#include <cstdio>

namespace vl::testhost {

// Each element answers one dialog: [["a","b"]] queues one answer, ["a","b"] two.
void TestWindow::queue_answers(const Json& answers) {
  std::lock_guard lock(mutex_);
  for (const Json& answer : answers) answers_.push_back(answer);
}

Json TestWindow::next_answer() {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) {
    // A dialog nobody prepared an answer for is one the user cancelled.
    std::fprintf(stderr, "vellora-testhost: dialog shown with no queued answer; cancelled\n");
    return nullptr;
  }
  Json answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

namespace {

// ["a","b"] yields "a"; null, [] and [3] yield nullopt.
std::optional<std::string> single_path(const Json& answer) {
  if (answer.is_string()) return answer.get<std::string>();
  if (answer.is_array() && !answer.empty() && answer[0].is_string()) return answer[0].get<std::string>();
  return std::nullopt;
}

}  // namespace

void TestWindow::open_dialog(const shell::OpenDialogOptions&, std::function<void(Json)> answer) {
  // next_answer has released mutex_ by now, so the callback can queue answers or open another
  // dialog without deadlock.
  answer(next_answer());
}

void TestWindow::show_save_dialog(SaveDialogRequest, DialogAnswer answer) { answer(single_path(next_answer())); }

void TestWindow::show_folder_dialog(std::optional<std::string>, DialogAnswer answer) {
  answer(single_path(next_answer()));
}

}  // namespace vl::testhost
