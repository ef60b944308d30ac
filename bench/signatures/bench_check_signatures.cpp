// The whole signature check of the check command (trust store and own IDs
// from $HOME/.pki/nssdb, verification, revocation) on each file named, as
// one process, printing one line per signature: field, verdict, trusted.
// No engine: boxes are not placed. Usage: bench_check_signatures FILE...
#include <cstdio>

#include "app/commands/signature_commands.hpp"

int main(int argc, char** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    auto reports = vl::check_signatures_work(argv[i], nullptr, 0);
    if (!reports) {
      std::fprintf(stderr, "%s: %s\n", argv[i], reports.error().detail.c_str());
      ++failed;
      continue;
    }
    for (const vl::SignatureReport& r : *reports)
      std::printf("%s\t%s\t%s\t%s\n", argv[i], r.field.c_str(), r.verdict.c_str(), r.trusted ? "trusted" : "untrusted");
  }
  return failed ? 1 : 0;
}
