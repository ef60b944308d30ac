// Helpers shared by the certificate and trust-path tests: a scratch directory,
// running the openssl tool, files, hex and PEM.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/der/der.hpp"

namespace vl::testing {

// Characters that are not hex digits are skipped, so "0a:1F" and "0a 1F" both give 0x0a, 0x1f. A
// "0x" prefix still contributes its zero digit, and an unpaired last digit adds no byte: "abc"
// yields just 0xab.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// Owns one temporary directory for the life of the object. The destructor deletes the whole tree,
// so copying is disabled: a second owner would remove files still in use.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six X's in place, which is why it needs a writable string and why path_
    // is taken from the pattern afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "vl-x509-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

  // Runs a shell command inside the directory; output goes to a log file
  // that is printed when the command fails.
  bool run(const std::string& command) const {
    const std::string log = file("last.log");
    // The parentheses put a whole list such as "a && b" under the one redirection, so the log
    // holds the output of each step.
    const std::string full = "cd '" + path_ + "' && (" + command + ") >'" + log + "' 2>&1";
    const int rc = std::system(full.c_str());
    if (rc != 0) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ADD_FAILURE() << "command failed: " << command << "\n" << text;
    }
    return rc == 0;
  }

  // Exit status of a command whose failure is an expected answer.
  int status(const std::string& command) const {
    const std::string full = "cd '" + path_ + "' && (" + command + ") >/dev/null 2>&1";
    const int rc = std::system(full.c_str());
    // std::system returns a wait status, not the exit code, so the code has to be extracted; a
    // command ended by a signal gives -1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  Bytes read(std::string_view name) const { return read_file(file(name)); }
  void write(std::string_view name, const Bytes& bytes) const {
    std::ofstream out(file(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  static Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

// Collects six bits per character and emits a byte once eight are pending. "TWE=" brings 18 bits:
// two bytes ("Ma") come out and the last two bits are dropped. Padding and line breaks are
// skipped.
inline Bytes base64_decode(std::string_view text) {
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the low eight bits, which discards bits already emitted that are still in
      // the buffer.
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  return out;
}

// Every CERTIFICATE block of a PEM file, decoded.
inline std::vector<Bytes> pem_certificates(const std::string& path) {
  const Bytes file = ScratchDir::read_file(path);
  const std::string text(file.begin(), file.end());
  std::vector<Bytes> out;
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  std::size_t pos = 0;
  while ((pos = text.find(begin, pos)) != std::string::npos) {
    const std::size_t stop = text.find(end, pos);
    // A block without its END line finishes the scan; the certificates found before it are still
    // returned.
    if (stop == std::string::npos) break;
    out.push_back(base64_decode(std::string_view(text).substr(pos + begin.size(), stop - pos - begin.size())));
    pos = stop + end.size();
  }
  return out;
}

}  // namespace vl::testing
