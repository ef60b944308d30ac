// check_signatures through the in-process caller, with the engine over this
// build's libpdfium.so and the user's NSS database in a private HOME.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/commands/signature_commands.hpp"
#include "app/dispatch/in_process.hpp"
#include "app/startup/engine_startup.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/signatures/test_writer.hpp"

namespace vl {
namespace {

using testing::add_signature_field;
using testing::form_pdf;
using testing::openssl_cms;
using testing::Placeholder;
using testing::ScratchDir;
using testing::sign_placeholder;

TEST(CheckSignaturesCommand, ReportsOwnMarkAndDisplayedBox) {
  if (!test::real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  ScratchDir home;
  setenv("HOME", home.path().c_str(), 1);
  const std::string db = "sql:" + home.path() + "/.pki/nssdb";
  ASSERT_TRUE(home.run("mkdir -p .pki/nssdb && chmod 700 .pki .pki/nssdb && certutil -N -d " + db +
                       " --empty-password"));
  // The user's own identity, and a stranger's.
  for (const char* name : {"me", "other"}) {
    const std::string n = name;
    ASSERT_TRUE(home.run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n +
                         ".pem -subj '/CN=" + n + "' -days 30 -addext keyUsage=critical,digitalSignature"));
  }
  ASSERT_TRUE(home.run("openssl pkcs12 -export -inkey me.key -in me.pem -name me -passout pass:p -out me.p12 && "
                       "pk12util -i me.p12 -d " + db + " -W p"));

  Placeholder where;
  Bytes mine = add_signature_field(form_pdf(), {}, where);
  mine = sign_placeholder(std::move(mine), where, openssl_cms(home, "me"));
  testing::NewSignature second;
  second.field = "Signature2";
  mine = add_signature_field(std::move(mine), second, where);
  mine = sign_placeholder(std::move(mine), where, openssl_cms(home, "other"));
  home.write("signed.pdf", mine);
  home.write("plain.pdf", form_pdf());

  const std::vector<std::string> args{"vellora"};
  StartedApp app = start_before_window(args, std::chrono::steady_clock::now(),
                                       std::vector<std::filesystem::path>{VL_BINARY_DIR});
  CommandTable table = all_commands();
  InProcessCaller caller(*app.state, table);
  auto open = [&](const std::string& name) {
    const Reply opened = caller.call("open_document", {{"path", home.file(name)}, {"password", nullptr}});
    EXPECT_EQ(opened.kind(), Reply::Kind::json) << opened.body();
    return opened.json()["doc_id"].get<std::uint32_t>();
  };

  // Not open yet: refused before the file is read.
  const Reply refused = caller.call("check_signatures", {{"path", home.file("signed.pdf")}, {"doc", 1}});
  ASSERT_EQ(refused.kind(), Reply::Kind::error);
  EXPECT_EQ(refused.error(), (CommandError{ErrorCode::invalid_request, "only an open document can be checked"}));
  EXPECT_EQ(caller.call("check_signatures", {{"path", home.file("signed.pdf")}}).kind(), Reply::Kind::refusal);

  const std::uint32_t plain = open("plain.pdf");
  const Reply none = caller.call("check_signatures", {{"path", home.file("plain.pdf")}, {"doc", plain}});
  ASSERT_EQ(none.kind(), Reply::Kind::json) << none.body();
  EXPECT_EQ(none.json(), Json::array());

  const std::uint32_t doc = open("signed.pdf");
  const Reply checked = caller.call("check_signatures", {{"path", home.file("signed.pdf")}, {"doc", doc}});
  ASSERT_EQ(checked.kind(), Reply::Kind::json) << checked.body();
  const Json reports = checked.json();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["field"], "Signature1");
  EXPECT_EQ(reports[0]["own"], true);
  EXPECT_EQ(reports[1]["own"], false);
  EXPECT_EQ(reports[0]["verdict"], "unknown_signer");  // self-signed, not in the trust store
  EXPECT_EQ(reports[0]["changes"], "signatures_only");
  // Rect [20 20 120 60] on a page 400 points high, in the view frame.
  EXPECT_EQ(reports[0]["rect"], Json::array({20.0, 20.0, 120.0, 60.0}));
  EXPECT_EQ(reports[0]["display_rect"], Json::array({20.0, 340.0, 120.0, 380.0}));

  // Closed: the id no longer names an open document.
  caller.call("close_document", {{"doc", doc}});
  const Reply closed = caller.call("check_signatures", {{"path", home.file("signed.pdf")}, {"doc", doc}});
  ASSERT_EQ(closed.kind(), Reply::Kind::error) << closed.body();
  EXPECT_EQ(closed.error(), (CommandError{ErrorCode::document_not_open, "document " + std::to_string(doc) + " is not open"}));

  // The user's ID removed from the database: no longer their own.
  ASSERT_TRUE(home.run("certutil -F -d " + db + " -n me"));
  const Reply later = caller.call("check_signatures", {{"path", home.file("signed.pdf")}, {"doc", open("signed.pdf")}});
  ASSERT_EQ(later.kind(), Reply::Kind::json) << later.body();
  ASSERT_EQ(later.json().size(), 2u);
  for (const Json& r : later.json()) EXPECT_EQ(r["own"], false);
}

// A 2 GiB sparse file with a signature field: refused as the other tools
// refuse a file beyond 1 GB, in a child whose address space may grow by
// 256 MB at most (it reached 2 GB when the file was read whole).
TEST(CheckSignaturesCommand, SparseFileBeyondTheLimitIsRefusedWithinBoundedMemory) {
  ScratchDir dir;
  Placeholder where;
  Bytes file = add_signature_field(form_pdf(), {}, where);
  dir.write("sparse.pdf", file);
  ASSERT_EQ(::truncate(dir.file("sparse.pdf").c_str(), off_t{2} << 30), 0);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (std::size_t{256} << 20);
    setrlimit(RLIMIT_AS, &limit);
    auto checked = check_signatures_work(dir.file("sparse.pdf"), nullptr, 0);
    _exit(!checked && checked.error() == CommandError{ErrorCode::too_large, "file larger than 1 GB"} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vl
