// The work a signature check does, counted (not timed): a file whose form
// lists no signature field is answered from the objects its form walk
// reaches, and never parsed whole, whatever its object streams hold, nor
// does it wait for a whole-file turn; one that lists a field is parsed
// whole, and the check stops when told (through the command: the tab
// closes its document), giving back what it held.
#include <fcntl.h>
#include <malloc.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/commands/signature_commands.hpp"
#include "app/dispatch/in_process.hpp"
#include "app/startup/engine_startup.hpp"
#include "core/signatures/signatures.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/pdf/shapes.hpp"
#include "tests/signatures/test_writer.hpp"
#include "tests/support/large_pdf.hpp"

namespace vl {
namespace {

using testing::bytes_of;
using testing::ScratchDir;
namespace shapes = pdf::shapes;

// A signature field whose value is a signature dictionary (no signature
// holds: its range is not the file's).
const std::string kSigField = "<< /FT /Sig /T (Approval) /V << /Type /Sig /Filter /Adobe.PPKLite "
                              "/SubFilter /adbe.pkcs7.detached /ByteRange [0 10 20 30] /Contents <3000> >> >>";
const std::string kTextField = "<< /FT /Tx /T (Name) /V (Alice) >>";
// The same field with a name spelled with a NUL byte, which only the whole
// parse judges (every value built): the check reads this file whole.
const std::string kSigFieldReadWhole =
    "<< /FT /Sig /T (Approval) /Note /A#00B /V << /Type /Sig /Filter /Adobe.PPKLite "
    "/SubFilter /adbe.pkcs7.detached /ByteRange [0 10 20 30] /Contents <3000> >> >>";

// An array of numbers about `size` bytes long.
std::string numbers(std::size_t size, int seed) {
  std::string out = "[";
  for (int k = seed; out.size() + 8 < size; ++k) out += std::to_string(k % 100000) + " ";
  return out + "]";
}

struct Shape {
  const char* what;
  // Where the catalog and the form's field stand: directly, or as the first
  // members of the object stream of arrays.
  bool head_in_stream = false;
  // The form lists this field (none: no form).
  std::string field;
};

// One page; object stream 5 of `members` arrays of `size` bytes, which the
// catalog lists (so every reader keeps them); the form's field object 6.
shapes::XrefStreamFile arrays_file(const Shape& s, int members, std::size_t size) {
  std::string listed = "[";
  for (int i = 0; i < members; ++i) listed += std::to_string(10 + i) + " 0 R ";
  const std::string form = s.field.empty() ? "" : " /AcroForm << /Fields [6 0 R] >>";
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R /Arrays 4 0 R" + form + " >>";
  std::vector<std::pair<int, std::string>> direct = {{2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                                     {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"},
                                                     {4, listed + "]"}};
  shapes::ObjStm stream{5, {}, "", -1, {}};
  (s.head_in_stream ? stream.members : direct).emplace_back(1, catalog);
  if (!s.field.empty()) (s.head_in_stream ? stream.members : direct).emplace_back(6, s.field);
  for (int i = 0; i < members; ++i) stream.members.emplace_back(10 + i, numbers(size, i));
  return shapes::xref_stream_file(direct, {stream});
}

// Whether pdfsig finds a signature in the file.
bool pdfsig_finds_one(const ScratchDir& dir, const std::string& name) {
  const std::string out = dir.file("pdfsig.txt");
  std::system(("pdfsig '" + dir.file(name) + "' >'" + out + "' 2>&1").c_str());
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("does not contain any signatures") == std::string::npos;
}

// 8 MiB of arrays in one object stream, and the same objects as qpdf packs
// them (object streams of its own, 100 members at most): the check and
// verify_signatures answer without a whole parse, as pdfsig finds a
// signature or none. With no signature field in the form (or no form) they
// decode less than 1 MiB; with one whose signature covers the file (here:
// none holds), they read the names of each object stream's data once, and
// build none of its values.
TEST(CheckWork, NoSignatureFieldNoWholeParse) {
  ScratchDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  const Shape cases[] = {
      {"no form", false, ""},
      {"no form, catalog in the object stream", true, ""},
      {"a text field", false, kTextField},
      {"a text field, catalog and field in the object stream", true, kTextField},
      {"a signature field", false, kSigField},
      {"a signature field, catalog and field in the object stream", true, kSigField},
  };
  for (const Shape& s : cases) {
    for (const bool by_qpdf : {false, true}) {
      SCOPED_TRACE(std::string(s.what) + (by_qpdf ? ", packed by qpdf" : ""));
      const shapes::XrefStreamFile made = arrays_file(s, 2000, 4096);
      ASSERT_GT(made.decoded, 8'000'000u);
      dir.write("ours.pdf", bytes_of(made.bytes));
      std::string name = "ours.pdf";
      if (by_qpdf) {
        ASSERT_TRUE(dir.run("qpdf --object-streams=generate ours.pdf packed.pdf"));
        name = "packed.pdf";
      }
      const bool signed_field = s.field == kSigField;
      EXPECT_EQ(pdfsig_finds_one(dir, name), signed_field);

      CheckWork work;
      auto checked = check_signatures_work(dir.file(name), nullptr, 0, std::nullopt, {}, &work);
      ASSERT_TRUE(checked) << checked.error().detail;
      EXPECT_EQ(checked->size(), signed_field ? 1u : 0u);
      const std::uint64_t decoded_at_most = signed_field ? made.decoded + (1u << 20) : 1u << 20;
      EXPECT_EQ(work.whole_parses, 0u);
      EXPECT_LT(work.bytes_decoded, decoded_at_most);

      std::ifstream in(dir.file(name), std::ios::binary);
      const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      CheckWork in_memory;
      VerifyInputs inputs;
      inputs.work = &in_memory;
      auto verified = verify_signatures(ByteView(file), inputs);
      ASSERT_TRUE(verified) << verified.error();
      EXPECT_EQ(verified->size(), signed_field ? 1u : 0u);
      EXPECT_EQ(in_memory.whole_parses, 0u);
      EXPECT_LT(in_memory.bytes_decoded, decoded_at_most);
    }
  }
}

// Bytes malloc hands out now, mapped blocks included.
std::size_t allocated() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A signature field beside 64 MiB of arrays in one object stream (a whole
// parse builds values of many times that), in a file the check must read
// whole: a check told to stop once its whole parse is under way answers
// "cancelled" at once, having held a small part of what the parse would,
// and gives back what it held.
TEST(CheckWork, AStoppedCheckEndsAndGivesBackWhatItHeld) {
  ScratchDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  const shapes::XrefStreamFile made = arrays_file({"signed", false, kSigFieldReadWhole}, 16000, 4096);
  dir.write("big.pdf", bytes_of(made.bytes));
  // What the check sets up once per process (the certificate database) is
  // set up by the check of a small file first.
  dir.write("small.pdf", bytes_of(arrays_file({"signed", false, kSigField}, 20, 200).bytes));
  ASSERT_TRUE(check_signatures_work(dir.file("small.pdf"), nullptr, 0));
  CheckWork work;
  int asked_in_parse = 0;
  const std::function<bool()> stopped = [&] { return work.whole_parses > 0 && ++asked_in_parse > 8; };
  const std::size_t before = allocated();
  Result<std::vector<SignatureReport>> checked;
  const long growth =
      testing::peak_growth_kib([&] { checked = check_signatures_work(dir.file("big.pdf"), nullptr, 0, std::nullopt, stopped, &work); });
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, ErrorCode::cancelled);
  EXPECT_EQ(work.whole_parses, 1u);  // the first, stopped
  EXPECT_LT(growth, 96l << 10) << "KiB";
  EXPECT_LT(allocated(), before + (1u << 20)) << "held after the stop";
}

// The same file where the check reads it as the viewer does (its signature
// covers the file): stopped while it reads the object stream's names, or
// while it reads the file, it answers "cancelled" before any whole parse
// and gives back what it held.
TEST(CheckWork, AStoppedSignedCheckReadAsTheViewerReadsEndsToo) {
  ScratchDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  const shapes::XrefStreamFile made = arrays_file({"signed", false, kSigField}, 16000, 4096);
  dir.write("big.pdf", bytes_of(made.bytes));
  dir.write("small.pdf", bytes_of(arrays_file({"signed", false, kSigField}, 20, 200).bytes));
  ASSERT_TRUE(check_signatures_work(dir.file("small.pdf"), nullptr, 0));
  {
    // Unstopped, for what it costs: the stream decoded once, no value of
    // its members built.
    CheckWork work;
    const long growth =
        testing::peak_growth_kib([&] { ASSERT_TRUE(check_signatures_work(dir.file("big.pdf"), nullptr, 0, std::nullopt, {}, &work)); });
    EXPECT_EQ(work.whole_parses, 0u);
    EXPECT_LT(work.bytes_decoded, made.decoded + (1u << 20));
    EXPECT_LT(growth, 32l << 10) << "KiB";
  }
  {
    // Reading the names counts what it decodes as it goes.
    CheckWork work;
    const std::function<bool()> stopped = [&] { return work.bytes_decoded > (8u << 20); };
    const std::size_t before = allocated();
    auto checked = check_signatures_work(dir.file("big.pdf"), nullptr, 0, std::nullopt, stopped, &work);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, ErrorCode::cancelled);
    EXPECT_EQ(work.whole_parses, 0u);
    EXPECT_LT(work.bytes_decoded, made.decoded / 2);
    EXPECT_LT(allocated(), before + (1u << 20)) << "held after the stop";
  }
  {
    // The file's bytes are read in pieces of 1 MiB, asking between them:
    // a file with 8 MiB of stream data.
    const std::string data(8u << 20, 'x');
    dir.write("long.pdf", bytes_of(shapes::xref_stream_file(
                                       {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"},
                                        {4, "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                                                "\nendstream"}},
                                       {})
                                       .bytes));
    int asked = 0;
    const int fd = ::open(dir.file("long.pdf").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto file = FileBytes::open(fd, [&] { return ++asked > 1; }, nullptr, true);
    ASSERT_TRUE(file) << file.error().detail;
    EXPECT_TRUE(file->view().empty());
    EXPECT_LE(file->pieces_read(), 2u);
  }
}

// Through the command, while two other documents' saves hold both
// whole-file turns: the check of a file without a signature field answers
// at once, taking no turn, and so does one whose signature the viewer's
// reading judges; one the check must read whole waits for a turn, and the
// tab closing its document ends that check ("cancelled") without a turn.
TEST(CheckWork, AWaitingCheckEndsWithItsDocumentAndAnUnsignedOneTakesNoTurn) {
  if (!test::real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  ScratchDir home;
  setenv("HOME", home.path().c_str(), 1);
  home.write("signed.pdf", bytes_of(arrays_file({"signed", false, kSigFieldReadWhole}, 20, 200).bytes));
  home.write("covered.pdf", bytes_of(arrays_file({"covered", false, kSigField}, 20, 200).bytes));
  home.write("unsigned.pdf", bytes_of(arrays_file({"unsigned", false, kTextField}, 20, 200).bytes));
  const std::vector<std::string> args{"vellora"};
  StartedApp app = start_before_window(args, std::chrono::steady_clock::now(),
                                       std::vector<std::filesystem::path>{VL_BINARY_DIR});
  CommandTable table = all_commands();
  InProcessCaller tab(*app.state, table);
  auto open = [&](const std::string& name) {
    const Reply opened = tab.call("open_document", {{"path", home.file(name)}, {"password", nullptr}});
    EXPECT_EQ(opened.kind(), Reply::Kind::json) << opened.body();
    return opened.json()["doc_id"].get<std::uint32_t>();
  };
  const std::uint32_t signed_doc = open("signed.pdf");
  const std::uint32_t unsigned_doc = open("unsigned.pdf");
  const std::uint32_t covered_doc = open("covered.pdf");
  EngineShared& engine = *app.state->engine.engine;
  std::optional<WholeFileTurn> saves[whole_file_jobs_at_once];
  for (auto& save : saves) save.emplace(engine);

  const Reply none = tab.call("check_signatures", {{"path", home.file("unsigned.pdf")}, {"doc", unsigned_doc}});
  ASSERT_EQ(none.kind(), Reply::Kind::json) << none.body();
  EXPECT_EQ(none.json(), Json::array());

  // A signed file read as the viewer reads it takes no turn either: it
  // answers while the saves hold every turn. Were it to wait, its document
  // is closed and the test fails.
  {
    std::atomic<bool> answered = false;
    Reply covered;
    std::thread checking([&] {
      InProcessCaller caller(*app.state, table);
      covered = caller.call("check_signatures", {{"path", home.file("covered.pdf")}, {"doc", covered_doc}});
      answered = true;
    });
    auto waiting_for_turn = [&] {
      std::lock_guard guard(engine.queue_lock);
      return !engine.whole_file_waiting.empty();
    };
    while (!answered && !waiting_for_turn()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool waited = !answered;
    if (waited) tab.call("close_document", {{"doc", covered_doc}});
    checking.join();
    EXPECT_FALSE(waited) << "the check of a file the viewer's reading judges waited for a whole-file turn";
    ASSERT_EQ(covered.kind(), Reply::Kind::json) << covered.body();
    EXPECT_EQ(covered.json().size(), 1u);
  }

  Reply checked;
  std::thread checking([&] {
    InProcessCaller caller(*app.state, table);
    checked = caller.call("check_signatures", {{"path", home.file("signed.pdf")}, {"doc", signed_doc}});
  });
  auto waiting = [&] {
    std::lock_guard guard(engine.queue_lock);
    return !engine.whole_file_waiting.empty();
  };
  while (!waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  tab.call("close_document", {{"doc", signed_doc}});
  checking.join();
  ASSERT_EQ(checked.kind(), Reply::Kind::error) << checked.body();
  EXPECT_EQ(checked.error().code, ErrorCode::cancelled);
  EXPECT_FALSE(waiting());
  EXPECT_EQ(whole_file_jobs_running(engine), whole_file_jobs_at_once);
}

}  // namespace
}  // namespace vl
