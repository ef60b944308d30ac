// Single instance per user: the first instance holds a lock file and listens
// on a Unix socket in $XDG_RUNTIME_DIR/com.orvane.vellora/ (0700); a later
// launch hands its arguments and current directory over that socket and ends.
// Peers are accepted only when SO_PEERCRED shows the same user.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::shell {

struct LaunchMessage {
  std::vector<std::string> args;  // the launch's whole argument list, program first
  std::string cwd;
};

inline constexpr std::size_t max_launch_message = 1 << 20;

std::string encode_launch(const LaunchMessage& message);
std::optional<LaunchMessage> decode_launch(std::string_view bytes);

class SingleInstance {
 public:
  enum class Outcome {
    primary,      // we are the running instance (or could not tell; see note())
    handed_off,   // the running instance has our arguments: exit 0
    unreachable,  // another instance holds the lock but did not take them
  };

  // `dir` empty: the runtime folder of app/user_dirs.
  explicit SingleInstance(std::string dir = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Outcome claim_or_hand_off(const LaunchMessage& message);

  // Primary only: accepts launches on a thread of its own and calls
  // `on_launch` there for each message taken.
  void serve(std::function<void(LaunchMessage)> on_launch);

  // Why the last claim fell back (empty when it went as planned).
  const std::string& note() const { return note_; }
  const std::string& socket_path() const { return socket_path_; }

 private:
  bool prepare_dir();
  bool send_to_running(const LaunchMessage& message);

  std::string dir_;
  std::string socket_path_;
  std::string note_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  bool serving_ = false;
};

}  // namespace vl::shell
