// Saves write the new file into its temporary file as it is made: whatever
// the size of what is written, the process holds a few MiB more at its peak.
// Long work on a file of a million objects (export, counting, compression)
// stops when it is cancelled or its caller goes, and leaves no file behind.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "core/base/atomic_write.hpp"
#include "core/compress/compress.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/shared.hpp"
#include "core/export/export.hpp"
#include "tests/export/export_fixture.hpp"
#include "tests/support/compress_cancel.hpp"
#include "tests/support/engine_served.hpp"
#include "tests/support/large_pdf.hpp"

namespace vl::test {
namespace {

using vl::testing::served_ticket;
using vl::testing::wait_until_idle;
using vl::testing::wait_until_served;

// One page drawing an image of `bytes` zero bytes of grey (a hole on disk)
// and saying `text`; the catalog has metadata for cleaning to remove.
std::uint64_t one_image_page(const fs::path& path, std::uint64_t bytes, const std::string& text) {
  const std::uint64_t side = 4096, rows = bytes / side;
  testing::SparsePdfWriter file(path);
  file.object("<< /Type /Catalog /Pages 2 0 R /Metadata 3 0 R >>");
  file.object("<< /Type /Pages /Kids [4 0 R] /Count 1 >>");
  file.stream("/Type /Metadata /Subtype /XML", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  file.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F 7 0 R >> "
              "/XObject << /Im 5 0 R >> >> /Contents 6 0 R >>");
  file.zeros("/Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " + std::to_string(rows) +
                 " /ColorSpace /DeviceGray /BitsPerComponent 8",
             side * rows);
  file.stream("", "q 400 0 0 400 100 300 cm /Im Do Q BT /F 24 Tf 100 200 Td (" + text + ") Tj ET");
  file.object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  return file.finish();
}

// Each save path on files whose output is far larger than the bound: the
// bound is what the engine, the library and a piece of the file in flight
// take, so a save that held its output failed it by the output's size.
// The output is judged by qpdf and its text read back.
TEST_F(Export, EverySavePathWritesAsItGoes) {
  caller->timeout = std::chrono::seconds(600);
  const fs::path big = temp_dir() / "one-image.pdf";
  one_image_page(big, 200ull << 20, "Large image");
  // Ten sources of 16 MiB each: 160 MiB written, the disk holding it once.
  std::vector<fs::path> parts;
  for (int i = 0; i < 10; ++i) {
    parts.push_back(temp_dir() / ("part-" + std::to_string(i) + ".pdf"));
    one_image_page(parts.back(), 16ull << 20, "Part" + std::to_string(i));
  }
  struct Case {
    const char* what;
    bool merge;
    Json security;
    Json clean;
    std::string password;  // the written file's
    std::uint64_t at_least;  // bytes written
  };
  const Case cases[] = {
      {"export", false, {{"mode", "keep"}}, nullptr, "", 200ull << 20},
      {"clean", false, {{"mode", "remove"}}, {{"metadata", true}}, "", 200ull << 20},
      {"password", false, {{"mode", "set"}, {"password", "secret words"}}, nullptr, "secret words", 200ull << 20},
      {"merge", true, {{"mode", "keep"}}, nullptr, "", 160ull << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json sources = Json::array(), pages = Json::array();
    if (c.merge) {
      for (std::size_t i = 0; i < parts.size(); ++i) {
        sources.push_back(source(parts[i]));
        pages.push_back(page(static_cast<int>(i), 0));
      }
    } else {
      sources.push_back(source(big));
      pages.push_back(page(0, 0));
    }
    Reply reply;
    const long growth = testing::peak_growth_kib([&] {
      reply = export_pdf(sources, pages, c.security, std::string(c.what) + ".pdf", c.clean);
    });
    const fs::path out = written(reply);
    ASSERT_FALSE(out.empty()) << reply.body();
    EXPECT_GE(fs::file_size(out), c.at_least);
    EXPECT_LT(growth, 64 * 1024) << "KiB held beyond the start";
    expect_qpdf_clean(out, c.password);
    EXPECT_EQ(page_text(out, 1, c.password), c.merge ? "Part0" : "Largeimage");
    if (c.merge) { EXPECT_EQ(page_text(out, 10), "Part9"); }
    fs::remove(out);
    EXPECT_EQ(entries(), 0u) << "a temporary file was left";
  }
  fs::remove(big);
  for (const fs::path& p : parts) fs::remove(p);
}

// Compression of a file whose bulk is one large image it leaves as it is
// (JPEG 2000, which it does not recompress) beside 24 MiB of unfiltered
// data it deflates: the new file (200 MiB) is written into a file of no
// name as it is made, checked by the engine there and copied into the
// target's temporary file when saved, so neither the job nor the save holds
// it (the prepared output held the whole file in memory). A job cancelled
// while it writes leaves no file anywhere.
TEST_F(Export, CompressionWritesAsItGoes) {
  caller->timeout = std::chrono::seconds(600);
  const fs::path folder = temp_dir() / "compress-source";
  fs::create_directories(folder);
  const fs::path big = folder / "image.pdf";
  {
    testing::SparsePdfWriter file(big);
    file.object("<< /Type /Catalog /Pages 2 0 R >>");
    file.object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    file.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F 7 0 R >> "
                "/XObject << /Im 4 0 R >> >> /Contents 5 0 R >>");
    file.zeros("/Type /XObject /Subtype /Image /Width 4096 /Height 51200 /ColorSpace /DeviceGray "
               "/BitsPerComponent 8 /Filter /JPXDecode",
               200ull << 20);
    file.stream("", "q 400 0 0 400 100 300 cm /Im Do Q BT /F 24 Tf 100 200 Td (Compressed) Tj ET");
    file.zeros("", 24ull << 20);  // unreferenced data, deflated to nothing
    file.object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    file.finish();
  }
  Reply result, saved;
  const long growth = testing::peak_growth_kib([&] {
    result = caller->call("compress_pdf", {{"task", 1}, {"path", big.string()}, {"password", nullptr}, {"level", "small"}});
    saved = caller->call("save_prepared", {{"task", 1}, {"dest", dest("compressed.pdf")}});
  });
  ASSERT_EQ(result.kind(), Reply::Kind::json) << result.body();
  ASSERT_TRUE(result.json()["smaller"].get<bool>()) << result.body();
  const fs::path out = written(saved);
  ASSERT_FALSE(out.empty()) << saved.body();
  EXPECT_EQ(fs::file_size(out), result.json()["after"].get<std::uint64_t>());
  EXPECT_GE(fs::file_size(out), 200ull << 20);
  EXPECT_LT(growth, 64 * 1024) << "KiB held beyond the start";
  RecordProperty("compress_growth_kib", std::to_string(growth));
  expect_qpdf_clean(out);
  EXPECT_EQ(page_text(out, 1), "Compressed");
  fs::remove(out);
  EXPECT_EQ(entries(), 0u) << "a temporary file was left";

  // Cancelled once it writes: whether the cancel or the end comes first,
  // nothing is left beside the source or in the target's folder.
  std::atomic<bool> finished = false;
  Result<compress::CompressResult> cancelled;
  std::thread job([&] {
    cancelled = compress::compress_job(*app.engine, app.state->tasks, *app.state->prepared, 2, big.string(),
                                       std::nullopt, compress::CompressLevel::small);
    finished = true;
  });
  for (;;) {
    const auto progress = app.state->tasks->read_progress(2);
    if ((progress && progress->stage == TaskStage::saving) || finished) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  app.state->tasks->cancel_registered_task(2);
  job.join();
  if (!cancelled) {
    EXPECT_EQ(cancelled.error(), cancelled_error());
  }
  clear_prepared(*app.state->prepared, 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "beside the source";
  EXPECT_EQ(entries(), 0u);
  fs::remove_all(folder);
}

// A save whose writing fails part way (past the file-size limit, as on a
// full disk) answers "write_failed" through the command and leaves no
// temporary file.
TEST_F(Export, AWriteFailingPartWayLeavesNothing) {
  const fs::path src = temp_dir() / "small-image.pdf";
  one_image_page(src, 8ull << 20, "Small");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 2u << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  const Reply reply = export_pdf(Json::array({source(src)}), Json::array({page(0, 0)}), {{"mode", "keep"}}, "cut.pdf");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_EQ(reply.kind(), Reply::Kind::error) << reply.body();
  EXPECT_EQ(reply.error().code, ErrorCode::write_failed) << reply.error().detail;
  EXPECT_EQ(entries(), 0u);
}

// The million-object file, written once per test process (110 MB).
const fs::path& million_objects() {
  static const fs::path path = [] {
    fs::path p = temp_dir() / "million.pdf";
    testing::write_many_objects_pdf(p, 10000, 98);
    return p;
  }();
  return path;
}

// The names in a folder, to tell that a job left nothing there.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::string ms_since(std::chrono::steady_clock::time_point at) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count());
}

AssembleJob one_page_of(const fs::path& path) {
  AssembleJob job;
  job.sources.push_back({path.string(), std::nullopt});
  job.pages.push_back({0, 0, 0});
  job.security.mode = Security::Mode::remove;
  return job;
}

// Cancelled at different points of its work (as soon as it is served, while
// the file is opened, scanned, parsed), an export, a count and a
// compression of the million objects answer "cancelled", not their result,
// and leave no file: no output or temporary file beside the target or the
// source, no compressed copy held. An export whose caller went away stops
// and its temporary file goes. The time from each cancel to its answer is
// recorded; the work itself takes seconds.
TEST_F(Export, WorkOnAMillionObjectsStopsWhenCancelled) {
  const fs::path& file = million_objects();
  EngineShared& engine = *app.engine;
  const std::set<std::string> beside_source = names_in(file.parent_path());
  std::uint64_t task = 5700;
  // Each piece of work takes seconds, so a cancel as soon as it is served
  // always finds it running; one sent later may find it done on a fast
  // machine (the model reads only what the kept page reaches), and then
  // its result must be whole.
  const auto finished_first = [](int delay_ms) { return delay_ms > 0; };
  for (const int delay_ms : {0, 300, 1000, 2500}) {
    SCOPED_TRACE("cancelled " + std::to_string(delay_ms) + " ms after it was served");
    {
      auto target = AtomicFile::create(out_dir / "one.pdf");
      ASSERT_TRUE(target);
      AssembleJob job = one_page_of(file);
      job.output = std::make_shared<AtomicFile>(std::move(*target));
      auto reply = request_assemble(engine, std::move(job));
      const std::uint64_t ticket = wait_until_served(engine);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      const auto cancelled_at = std::chrono::steady_clock::now();
      cancel_request(engine, ticket);
      auto answer = reply.wait();
      RecordProperty("export_answer_ms_" + std::to_string(delay_ms), ms_since(cancelled_at));
      wait_until_idle(engine);
      // Done before its cancel came, the output is the caller's to commit;
      // not committed, nothing of it stays.
      if (!(answer && finished_first(delay_ms))) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), cancelled_error());
      }
      EXPECT_EQ(entries(), 0u) << "a temporary file was left";
    }
    {
      // The dialog's count before an export of every page.
      AssembleJob job = one_page_of(file);
      for (std::uint32_t p = 1; p < 10000; ++p) job.pages.push_back({0, p, 0});
      auto reply = request_count_hidden(engine, std::move(job));
      const std::uint64_t ticket = wait_until_served(engine);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      const auto cancelled_at = std::chrono::steady_clock::now();
      cancel_request(engine, ticket);
      auto answer = reply.wait();
      RecordProperty("count_answer_ms_" + std::to_string(delay_ms), ms_since(cancelled_at));
      if (!(answer && finished_first(delay_ms))) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), cancelled_error());
      }
    }
    {
      AppState& state = *app.state;
      const std::uint64_t id = ++task;
      const auto [result, cancelled, answer_ms] = testing::compress_cancelled_after(
          engine, state.tasks, *state.prepared, id, file.string(), std::chrono::milliseconds(delay_ms));
      RecordProperty("compress_answer_ms_" + std::to_string(delay_ms), std::to_string(answer_ms));
      if (result && !cancelled && finished_first(delay_ms)) {
        clear_prepared(*state.prepared, id);
      } else {
        EXPECT_TRUE(cancelled) << "the job ended before its cancel";
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), cancelled_error());
      }
      EXPECT_FALSE(state.prepared->held_task()) << "a compressed copy was kept";
    }
    wait_until_idle(engine);
    EXPECT_EQ(entries(), 0u) << "a file was left beside the target";
    EXPECT_EQ(names_in(file.parent_path()), beside_source) << "a file was left beside the source";
    {
      // The caller goes: its reply is dropped while the engine works.
      auto target = AtomicFile::create(out_dir / "gone.pdf");
      ASSERT_TRUE(target);
      AssembleJob job = one_page_of(file);
      job.output = std::make_shared<AtomicFile>(std::move(*target));
      {
        auto reply = request_assemble(engine, std::move(job));
        wait_until_served(engine);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      }
      wait_until_idle(engine);
      // One done before its caller went is whole; nothing else is left.
      if (finished_first(delay_ms) && fs::exists(out_dir / "gone.pdf")) {
        expect_qpdf_clean(out_dir / "gone.pdf");
        fs::remove(out_dir / "gone.pdf");
      }
      EXPECT_EQ(entries(), 0u) << "a temporary file was left";
    }
  }
  // Uncancelled, the same export is whole: qpdf finds it sound and its
  // page keeps its 98 links.
  Reply reply;
  caller->timeout = std::chrono::seconds(600);
  reply = export_pdf(Json::array({source(file)}), Json::array({page(0, 0)}), {{"mode", "keep"}}, "first.pdf");
  const fs::path out = written(reply);
  ASSERT_FALSE(out.empty()) << reply.body();
  expect_qpdf_clean(out);
  EXPECT_EQ(run_command("qpdf --show-npages " + q(out)), "1\n");
  EXPECT_EQ(run_command("qpdf --qdf --object-streams=disable " + q(out) + " - | grep -c '/Subtype /Link'"), "98\n");
}

// One page that reaches a million objects (a chain of a million
// dictionaries from its resources), written once per test process (70 MB):
// a one-page export of it copies every one.
const fs::path& one_page_of_a_million() {
  static const fs::path path = [] {
    fs::path p = temp_dir() / "one-page-million.pdf";
    constexpr std::uint64_t objects = 1000000, first = 5;
    testing::SparsePdfWriter file(p);
    file.object("<< /Type /Catalog /Pages 2 0 R >>");
    file.object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    file.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /X 5 0 R >> >>");
    file.stream("", "BT /F1 12 Tf 72 720 Td (Page 1) Tj ET");
    for (std::uint64_t k = 0; k < objects; ++k)
      file.object("<< /N " + std::to_string(first + k + 1) + " 0 R /I " + std::to_string(k) + " >>");
    file.object("null");
    file.finish();
    return p;
  }();
  return path;
}

// The size of the temporary file a save writes into (the one file in the
// folder), or -1 when there is none.
std::int64_t temporary_size(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) return static_cast<std::int64_t>(entry.file_size());
  return -1;
}

// A one-page export of the page of a million objects whose caller goes
// (its reply slot dropped) once the engine has taken it: the engine stops,
// as the dropped reply reads "cancelled", before it has written the file
// whole, and once the temporary file's last holder lets go nothing is left.
// Uncancelled, the same export writes tens of MB.
TEST_F(Export, AnExportWhoseCallerWentStopsAndLeavesNoFile) {
  const fs::path& file = one_page_of_a_million();
  EngineShared& engine = *app.engine;
  for (const int delay_ms : {0, 2000}) {
    SCOPED_TRACE("the caller went " + std::to_string(delay_ms) + " ms after the engine took it");
    auto target = AtomicFile::create(out_dir / "gone.pdf");
    ASSERT_TRUE(target);
    // The command's share of the output, which it would drop with its reply.
    auto output = std::make_shared<AtomicFile>(std::move(*target));
    AssembleJob job = one_page_of(file);
    job.output = output;
    const auto started = std::chrono::steady_clock::now();
    {
      auto reply = request_assemble(engine, std::move(job));
      wait_until_served(engine);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    const auto gone_at = std::chrono::steady_clock::now();
    wait_until_idle(engine);
    RecordProperty("export_stopped_ms_" + std::to_string(delay_ms), ms_since(gone_at));
    std::printf("caller gone after %s ms: the engine stopped %s ms later, %lld bytes written\n",
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(gone_at - started).count()).c_str(),
                ms_since(gone_at).c_str(), static_cast<long long>(temporary_size(out_dir)));
    // Stopped, not finished: what it wrote is less than the page reaches.
    EXPECT_LT(temporary_size(out_dir), 1000000 * 20);
    output.reset();
    EXPECT_EQ(entries(), 0u) << "a file was left";
  }
  // Uncancelled, the export writes every object, and once the engine is
  // idle the memory it took (most of a GB) is handed back.
  const long before = testing::status_kib("VmRSS:");
  caller->timeout = std::chrono::seconds(600);
  const Reply reply = export_pdf(Json::array({source(file)}), Json::array({page(0, 0)}), {{"mode", "remove"}}, "whole.pdf");
  const fs::path out = written(reply);
  ASSERT_FALSE(out.empty()) << reply.body();
  wait_until_idle(engine);
  const long after = testing::status_kib("VmRSS:");
  std::printf("whole: %lld bytes; resident %ld MiB before, %ld MiB after\n",
              static_cast<long long>(fs::file_size(out)), before / 1024, after / 1024);
  EXPECT_GT(fs::file_size(out), 1000000u * 20);
  EXPECT_LT(after - before, 128l * 1024) << "the export's memory stayed with the process";
  fs::remove(out);
}

// A source rewritten in place while an export reads it answers that the file
// changed on disk, as compression and signing do, not that the library could
// not save, and leaves no file: whether the change is found after the save
// (a million objects, read before the writing) or by a read the save makes
// (an image of 256 MiB, copied from the file as it is written).
TEST_F(Export, ASourceRewrittenDuringAnExportAnswersThatItChanged) {
  const fs::path file = temp_dir() / "rewritten.pdf";
  const std::pair<const char*, std::function<void()>> shapes[] = {
      {"a million objects", [&] { fs::copy_file(one_page_of_a_million(), file, fs::copy_options::overwrite_existing); }},
      {"a large image", [&] { one_image_page(file, 256ull << 20, "Large image"); }},
  };
  for (const auto& [shape, make] : shapes) {
    SCOPED_TRACE(shape);
    make();
    auto target = AtomicFile::create(out_dir / "changed.pdf");
    ASSERT_TRUE(target);
    AssembleJob job = one_page_of(file);
    job.output = std::make_shared<AtomicFile>(std::move(*target));
    auto reply = request_assemble(*app.engine, std::move(job));
    // Once the new file is being written (its first MiB is out), the source
    // has been opened and read; the deadline only ends a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (temporary_size(out_dir) <= 0 && !reply.ready() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(reply.ready()) << "the export ended before it was seen writing";
    // Its header, read as it opened, now reads differently.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "%PDF-1.6", 8, 0), 8);
    ::close(fd);
    auto answer = reply.wait();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, ErrorCode::file_unreadable) << answer.error().detail;
    EXPECT_EQ(answer.error().detail, file_changed_text);
    wait_until_idle(*app.engine);
    EXPECT_EQ(entries(), 0u) << "a file was left";
    fs::remove(file);
  }
}

// Many exports and counts at once, a random half of them dropped by their
// callers as they run, while a small export keeps being asked for: the
// small one always answers, every export kept is whole, and once the
// engine is idle no temporary file is left.
TEST_F(Export, DroppedJobsAmongOthersLeaveNothingAndTheEngineKeepsAnswering) {
  const fs::path many = temp_dir() / "many-links.pdf";
  testing::write_many_objects_pdf(many, 2000, 20);
  const fs::path small = temp_dir() / "small-one.pdf";
  one_image_page(small, 4096 * 4, "Small");
  EngineShared& engine = *app.engine;
  std::mt19937 random(57);
  struct Running {
    std::optional<ReplyReceiver<std::vector<std::uint8_t>>> save;
    std::optional<ReplyReceiver<pdf::HiddenCounts>> count;
    std::shared_ptr<AtomicFile> file;
  };
  std::vector<Running> jobs(16);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (i % 2 == 0) {
      auto target = AtomicFile::create(out_dir / ("job-" + std::to_string(i) + ".pdf"));
      ASSERT_TRUE(target);
      jobs[i].file = std::make_shared<AtomicFile>(std::move(*target));
      AssembleJob job = one_page_of(many);
      job.pages.push_back({0, 1999, 1});
      job.output = jobs[i].file;
      jobs[i].save = request_assemble(engine, std::move(job));
    } else {
      jobs[i].count = request_count_hidden(engine, one_page_of(many));
    }
  }
  // The probe answers while the others run and are dropped.
  int probes = 0;
  std::uniform_int_distribution<int> pause_ms(0, 40);
  for (Running& job : jobs) {
    if (random() % 2) {
      job.save.reset();
      job.count.reset();
      job.file.reset();
    }
    auto probe = request_assemble(engine, one_page_of(small)).wait();
    ASSERT_TRUE(probe) << probe.error().detail;
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
  }
  EXPECT_EQ(probes, 16);
  int whole = 0;
  for (Running& job : jobs) {
    if (job.count) {
      auto counted = job.count->wait();
      EXPECT_TRUE(counted) << counted.error().detail;
    }
    if (job.save) {
      auto saved = job.save->wait();
      ASSERT_TRUE(saved) << saved.error().detail;
      auto path = job.file->target();
      ASSERT_TRUE(job.file->commit());
      expect_qpdf_clean(path);
      EXPECT_EQ(run_command("qpdf --show-npages " + q(path)), "2\n");
      fs::remove(path);
      ++whole;
    }
    job = Running{};
  }
  wait_until_idle(engine);
  EXPECT_EQ(entries(), 0u) << "a temporary file was left";
  RecordProperty("exports_kept", whole);
}

}  // namespace
}  // namespace vl::test
