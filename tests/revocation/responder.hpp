// `openssl ocsp` as a live responder on 127.0.0.1, for the tests that judge
// revocation against a running service.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/x509/support.hpp"

namespace vl::testing {

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// `openssl ocsp` as a responder, started in the CA directory and stopped
// (by its process id) when the test ends.
class OcspResponder {
 public:
  // `port`: 0 for a free one, or one taken earlier with free_port() (to
  // name it in certificates before the responder starts).
  OcspResponder(const ScratchDir& dir, const std::string& signer, std::uint16_t port = 0)
      : port_(port ? port : free_port()), log_(dir.file("responder-" + std::to_string(port_) + ".log")) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
      const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      const std::string port = std::to_string(port_);
      const std::string cert = signer + ".pem";
      const std::string key = signer + ".key";
      ::execlp("openssl", "openssl", "ocsp", "-index", "index.txt", "-port", port.c_str(), "-rsigner",
               cert.c_str(), "-rkey", key.c_str(), "-CA", "root.pem", "-nrequest", "40", "-timeout", "5",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // A probing connection would hold the one-at-a-time responder; wait for
    // its own word that it listens.
    for (int i = 0; i < 400; ++i) {
      const Bytes seen = ScratchDir::read_file(log_);
      if (std::string(seen.begin(), seen.end()).find("ACCEPT") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~OcspResponder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::uint16_t port_;
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace vl::testing
