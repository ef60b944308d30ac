// Many whole-file jobs at once (exports, counts of hidden content, plain
// copies, and work outside the engine taking turns as the signature check
// does), half of them cancelled at random while they wait or run, with
// another document's page text asked all along: every job completes or
// answers "cancelled", the probe keeps answering, and never more jobs run at
// once than the whole-file budget.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/shared.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/support/engine_served.hpp"

namespace vl::test {
namespace {

using Clock = std::chrono::steady_clock;
using testing::answered_by;

// Generous: only a job that never ends misses it.
constexpr auto kPatience = std::chrono::seconds(120);

// A source for whole-file jobs: 300 pages of filler text, long enough that
// jobs overlap.
std::filesystem::path source_pdf() {
  static const auto path = [] {
    SimpleDoc d;
    for (int p = 0; p < 300; ++p) d.add_page(filler_content(p % 7));
    return write_file("whole-file-source.pdf", d.bytes());
  }();
  return path;
}

AssembleJob every_page_of(const std::filesystem::path& path) {
  AssembleJob job;
  job.sources.push_back({path.string(), std::nullopt});
  for (std::uint32_t i = 0; i < 300; ++i) job.pages.push_back({0, i, 0});
  return job;
}

struct Job {
  std::uint64_t ticket = 0;
  std::optional<ReplyReceiver<std::vector<std::uint8_t>>> assemble;
  std::optional<ReplyReceiver<pdf::HiddenCounts>> count;
  std::optional<ReplyReceiver<PlainCopyResult>> copy;
  bool ready() const { return (assemble && assemble->ready()) || (count && count->ready()) || (copy && copy->ready()); }
  // Answered with a value or "cancelled"; any other failure is a fault.
  bool answered_well() {
    auto judge = [](auto& receiver) {
      auto r = receiver.wait();
      return r.has_value() || r.error().code == ErrorCode::cancelled;
    };
    if (assemble) return judge(*assemble);
    if (count) return judge(*count);
    return judge(*copy);
  }
};

TEST(WholeFileJobs, ShareOneBudgetAndStayCancellable) {
  if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("VL_STRESS_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);

  auto shared = std::make_shared<EngineShared>(Clock::now());
  EngineConfig config;
  config.library_dirs = {std::filesystem::path(VL_BINARY_DIR)};
  ASSERT_TRUE(start_engine_thread(shared, config).has_value());
  auto opened = make_reply_slot<DocInfo>();
  push_request(*shared, 0, request::Open{text_pdf().string(), std::nullopt, std::move(opened.first)});
  ASSERT_TRUE(answered_by(opened.second, Clock::now() + kPatience));
  auto probe_info = opened.second.wait();
  ASSERT_TRUE(probe_info.has_value());
  const std::filesystem::path source = source_pdf();

  // The probe: page text of another document, asked again as soon as it
  // answers, for as long as jobs run.
  std::atomic<bool> stop{false};
  std::atomic<int> probes{0}, probe_failures{0};
  std::thread probe([&] {
    while (!stop.load()) {
      auto slot = make_reply_slot<PageText>();
      push_request(*shared, 1, request::PageText{probe_info->doc_id, 0, std::move(slot.first)});
      if (!answered_by(slot.second, Clock::now() + kPatience) || !slot.second.wait()) {
        ++probe_failures;
        return;
      }
      ++probes;
    }
  });

  // Work outside the engine, as the signature check: each takes a turn,
  // sees that no more than the budget runs, and gives it back.
  std::atomic<int> outside_over_budget{0}, outside_done{0};
  std::vector<std::thread> outside;
  for (int i = 0; i < 4; ++i)
    outside.emplace_back([&] {
      WholeFileTurn turn(*shared);
      if (!turn.held() || whole_file_jobs_running(*shared) > whole_file_jobs_at_once) ++outside_over_budget;
      ++outside_done;
    });

  std::vector<Job> jobs;
  for (int i = 0; i < 24; ++i) {
    Job job;
    switch (random() % 3) {
      case 0: {
        auto slot = make_reply_slot<std::vector<std::uint8_t>>();
        job.ticket = push_request(*shared, 0,
                                  request::Assemble{std::make_unique<AssembleJob>(every_page_of(source)),
                                                    std::move(slot.first)});
        job.assemble.emplace(std::move(slot.second));
        break;
      }
      case 1: {
        auto slot = make_reply_slot<pdf::HiddenCounts>();
        job.ticket = push_request(*shared, 0,
                                  request::CountHidden{std::make_unique<AssembleJob>(every_page_of(source)),
                                                       std::move(slot.first)});
        job.count.emplace(std::move(slot.second));
        break;
      }
      default: {
        auto slot = make_reply_slot<PlainCopyResult>();
        job.ticket = push_request(*shared, 0, request::PlainCopy{source.string(), std::nullopt, std::move(slot.first)});
        job.copy.emplace(std::move(slot.second));
        break;
      }
    }
    jobs.push_back(std::move(job));
  }
  // Half cancelled, in random order: some still wait for a turn, some run.
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  for (std::size_t k = 0; k < order.size() / 2; ++k) {
    cancel_request(*shared, jobs[order[k]].ticket);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
  }

  const auto deadline = Clock::now() + kPatience;
  for (Job& job : jobs) {
    bool ready = false;
    while (!(ready = job.ready()) && Clock::now() < deadline && probe_failures.load() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(ready) << "a whole-file job never answered";
    EXPECT_TRUE(job.answered_well());
  }
  for (std::thread& t : outside) t.join();
  EXPECT_EQ(outside_done.load(), 4);
  EXPECT_EQ(outside_over_budget.load(), 0);
  // Every turn is given back once its worker takes up its next request.
  while (whole_file_jobs_running(*shared) != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(whole_file_jobs_running(*shared), 0u);
  stop.store(true);
  probe.join();
  EXPECT_EQ(probe_failures.load(), 0);
  EXPECT_GT(probes.load(), 0);
  EXPECT_GE(whole_file_jobs_most(*shared), 1u);
  EXPECT_LE(whole_file_jobs_most(*shared), whole_file_jobs_at_once);
}

}  // namespace
}  // namespace vl::test
