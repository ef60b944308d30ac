// The check of a signed file reads object streams as the viewer does. Object
// streams drawn from their grammar (1 to 20,000 members of 10 B to 1 MiB,
// the header in place or out of place, padding plain or random; the
// catalog lists every member), each file signed by the app's own signing
// over the whole file, then checked in memory and from the file as the
// check command reads it. Counted, not timed: no whole parse, the stream
// decoded about once (its names read), its table built at most once, no
// member built as a value, and what the check holds beside the file under
// the store's bound. The verdict is pdfsig's: the signature holds.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/signatures/signatures.hpp"
#include "tests/pdf/shapes.hpp"
#include "tests/signatures/signing_fixture.hpp"
#include "tests/support/large_pdf.hpp"

namespace vl {
namespace {

namespace shapes = pdf::shapes;

struct Drawn {
  int members = 0;
  std::size_t size = 0;
  bool random = false;
  bool out_of_place = false;
};

shapes::XrefStreamFile members_file(const Drawn& c) {
  return shapes::members_file({c.members, c.size, c.random, false, c.out_of_place});
}

class SignedMemberReads : public testing::SigningFixture {};

TEST_F(SignedMemberReads, TheCheckOfASignedFileReadsEachStreamAboutOnceAndBuildsNoMember) {
  const char* most_env = std::getenv("VL_SIGNED_MEMBER_READS_MOST");
  const int most = most_env ? std::atoi(most_env) : 20000;
  const std::uint64_t budget = most_env ? std::uint64_t{1} << 30 : std::uint64_t{6} << 20;
  std::vector<Drawn> cases = {{most, 10, false, false}, {std::min(most, 5000), 40, false, true}};
  std::mt19937 draw(8903);
  for (int i = 0; i < 6; ++i) {
    Drawn c;
    c.members = std::max(1, static_cast<int>(std::exp(std::uniform_real_distribution<>(0, std::log(most))(draw))));
    c.size = static_cast<std::size_t>(std::exp(std::uniform_real_distribution<>(std::log(10), std::log(1 << 20))(draw)));
    c.size = std::max<std::size_t>(10, std::min<std::size_t>(c.size, budget / static_cast<std::uint64_t>(c.members)));
    c.random = draw() % 3 == 0;
    c.out_of_place = draw() % 2 == 0;
    cases.push_back(c);
  }
  const VerifyInputs base = check_inputs();
  for (const Drawn& c : cases) {
    SCOPED_TRACE(std::to_string(c.members) + " members of " + std::to_string(c.size) + " bytes" +
                 (c.random ? ", random" : "") + (c.out_of_place ? ", out of place" : ""));
    const shapes::XrefStreamFile made = members_file(c);
    const Bytes file = signed_by_app(Bytes(made.bytes.begin(), made.bytes.end()));
    ASSERT_FALSE(file.empty());
    pki_->dir.write("signed.pdf", file);
    ASSERT_TRUE(pki_->dir.run("pdfsig signed.pdf > pdfsig.txt 2>&1 || true"));
    const Bytes said = pki_->dir.read("pdfsig.txt");
    EXPECT_NE(std::string(said.begin(), said.end()).find("Signature is Valid"), std::string::npos);
    // Read once to find a signature (the page tree and the form), the
    // names of the object stream once more: its decoded size, a window of
    // slack for each reading.
    const std::uint64_t decoded_at_most = made.decoded + (std::uint64_t{1} << 20);
    for (const bool from_file : {false, true}) {
      SCOPED_TRACE(from_file ? "from the file" : "in memory");
      CheckWork work;
      VerifyInputs inputs = base;
      inputs.work = &work;
      std::expected<std::vector<SignatureReport>, std::string> reports;
      const long growth = testing::peak_growth_kib([&] {
        if (!from_file) {
          reports = verify_signatures(file, inputs);
          return;
        }
        const int fd = ::open(pki_->dir.file("signed.pdf").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto bytes = FileBytes::open(fd, {}, &work, true);
        ASSERT_TRUE(bytes) << bytes.error().detail;
        reports = verify_signatures(*bytes, inputs);
      });
      ASSERT_TRUE(reports) << reports.error();
      ASSERT_EQ(reports->size(), 1u);
      const SignatureReport& r = reports->front();
      EXPECT_TRUE(r.digest_ok && r.signature_ok);
      EXPECT_EQ(r.verdict, "valid");
      EXPECT_EQ(r.changes, "none");
      EXPECT_EQ(work.whole_parses, 0u);
      EXPECT_LE(work.bytes_decoded, decoded_at_most) << "decoded " << made.decoded;
      EXPECT_LE(work.tables_built, 1u);
      // The catalog, the page tree and the signature's objects; no member.
      EXPECT_LE(work.values_built, 16u);
      // Beside the file (in memory, or its view): the store's bound, and
      // the signing material and the names' read window.
      const long file_kib = static_cast<long>(file.size() >> 10);
      EXPECT_LT(growth, file_kib + 12 * 1024) << "KiB";
    }
  }
}

}  // namespace
}  // namespace vl
