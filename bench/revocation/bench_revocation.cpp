// Reads a CRL of 100,000 entries (made at run time by `openssl ca -gencrl`
// from a written CA database) and looks one serial up, against
// `openssl crl -noout -text` reading the same file, and prints the ratio.
// Usage: bench_revocation [entries] [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/revocation/revocation.hpp"

namespace {

// Runs a shell command inside dir and returns the raw status of std::system, which is zero only if
// the cd and the command both succeed. The inner parentheses make the redirection cover a whole &&
// chain, not just its last step.
int run(const std::string& dir, const std::string& command) {
  return std::system(("cd '" + dir + "' && (" + command + ") >/dev/null 2>&1").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const long entries = argc > 1 ? std::atol(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string dir = (std::filesystem::temp_directory_path() / "vl-bench-crl-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so dir holds the real folder name from here on.
  if (!mkdtemp(dir.data())) return 1;
  {
    // This block closes both streams at its end, so their contents are flushed before openssl
    // reads the files.
    std::ofstream config(dir + "/ca.cnf");
    config << "[ca]\ndefault_ca=own\n[own]\ndir=.\ndatabase=index.txt\nnew_certs_dir=.\ncertificate=root.pem\n"
              "private_key=root.key\nserial=serial\ncrlnumber=crlnumber\ndefault_md=sha256\n"
              "default_crl_days=7\npolicy=any\n[any]\ncommonName=supplied\n";
    std::ofstream index(dir + "/index.txt");
    char line[128];
    for (long i = 0; i < entries; ++i) {
      // The offset keeps serials at eight hex digits: i = 0 gives 10000000 and i = 99999 gives
      // 1001869F.
      std::snprintf(line, sizeof line, "R\t301231000000Z\t250101000000Z,keyCompromise\t%08lX\tunknown\t/CN=c%ld\n",
                    i + 0x10000000L, i);
      index << line;
    }
  }
  if (run(dir, "echo 01 > crlnumber && echo 01 > serial && openssl req -x509 -newkey rsa:2048 -nodes "
               "-keyout root.key -subj /CN=BenchCA -days 30 -out root.pem && openssl ca -batch -config ca.cnf "
               "-gencrl -out crl.pem && openssl crl -in crl.pem -outform DER -out crl.der") != 0) {
    std::fprintf(stderr, "could not make the CRL\n");
    return 1;
  }
  std::ifstream in(dir + "/crl.der", std::ios::binary);
  const vl::Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  char serial_hex[16];
  // The serial of the last index line; the byte loop below relies on its eight digits, so 1001869F
  // becomes 10 01 86 9F.
  std::snprintf(serial_hex, sizeof serial_hex, "%08lX", entries - 1 + 0x10000000L);
  vl::Bytes serial;
  for (int i = 0; i < 8; i += 2) serial.push_back(static_cast<std::uint8_t>(std::stoi(std::string(serial_hex + i, 2), nullptr, 16)));

  using Clock = std::chrono::steady_clock;
  // Larger than any real timing, so the first round replaces both values and later rounds keep the
  // minimum.
  double ours = 1e300, theirs = 1e300;
  bool found = false;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    // The DER bytes are already in memory, so this timing covers parsing and lookup, while the
    // openssl one also includes starting the shell and process and reading the file.
    auto crl = vl::parse_crl(der);
    found = crl && vl::crl_lists_revoked(*crl, serial) != nullptr;
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    run(dir, "openssl crl -inform DER -in crl.der -noout -text");
    theirs = std::min(theirs, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("CRL of %ld entries (%zu bytes), best of %d\n", entries, der.size(), rounds);
  std::printf("  parse_crl + lookup:        %.4f s (serial %s)\n", ours, found ? "found" : "NOT FOUND");
  std::printf("  openssl crl -noout -text:  %.4f s\n", theirs);
  std::printf("  ratio ours/openssl:        %.3f\n", ours / theirs);
  std::filesystem::remove_all(dir);
  return found ? 0 : 1;
}
