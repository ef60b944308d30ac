/*
 * Checks how a named call with a JSON body becomes a reply: argument refusals, exact name
 * matching, the forms a reply travels in, the window requirement and main commands that answer at
 * once. The fixture adds small probe commands to the table from all_commands(), and most calls go
 * through an in-process caller, while two tests drive a dispatcher directly to see its return
 * value and callback. The probes that read arguments raise a shared counter once their arguments
 * pass, so a test can tell a refused call from one that ran.
 */
#include "app/commands/commands.hpp"
#include "app/dispatch/dispatch.hpp"
#include "app/state/app_state.hpp"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vl {
namespace {

std::atomic<int> probe_runs{0};

// Stand-ins for commands of other groups, with the same argument shapes.
Task<Reply> doc_probe(CommandCall call) {
  ArgReader args(call);
  auto doc = args.u32("doc");
  // A bad argument does not stop the reads above; the reader remembers the failure, so the values
  // must not be used before this check.
  if (args.failed()) co_return args.refusal();
  probe_runs++;
  co_return Json(doc);
}

Task<Reply> image_probe(CommandCall call) {
  ArgReader args(call);
  auto format = args.choice("format", {"png", "jpeg"});
  auto dpi = args.u32("dpi");
  auto tile = args.opt_value("tile", [](const Json& json) -> std::expected<Json, std::string> {
    RecordReader r(json);
    // Braced initialisers are evaluated left to right, so x is read before y.
    // {"x":2,"y":2.5,"z":0} becomes [2, 2.5], and the extra z is ignored.
    Json tile = {r.u32("x"), r.number("y")};
    if (r.failed()) return std::unexpected(r.error());
    return tile;
  });
  if (args.failed()) co_return args.refusal();
  probe_runs++;
  // An absent tile and a null one both end up as null here, so the reply has three elements in
  // either case.
  co_return Json{format, dpi, tile ? *tile : Json(nullptr)};
}

Task<Reply> bytes_probe(CommandCall) { co_return Reply::bytes({'V', 'L', 'R', '1', 0}); }
Task<Reply> error_probe(CommandCall) { co_return CommandError{ErrorCode::page_out_of_range, "page 9 of 3"}; }
Task<Reply> throwing_probe(CommandCall) {
  throw std::runtime_error("exploded");
  // Never reached, but the co_return makes this function a coroutine. Without it the exception
  // would leave the plain call instead of being raised inside the task.
  co_return Json(nullptr);
}
Reply throwing_main(const CommandCall&) { throw std::runtime_error("main exploded"); }
// Uses the window pointer unchecked, so it relies on the takes_window flag given at registration
// to turn away callers without one.
Reply window_probe(const CommandCall& call) { return Json(call.caller.window->set_fullscreen(true)); }

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() : table(all_commands()), caller(state, table) {
    table.add_task("doc_probe", doc_probe);
    table.add_task("image_probe", image_probe);
    table.add_task("bytes_probe", bytes_probe);
    table.add_task("error_probe", error_probe);
    table.add_task("throwing_probe", throwing_probe);
    table.add_main("throwing_main", throwing_main);
    table.add_main("window_probe", window_probe, /*takes_window=*/true);
    // The counter is global and outlives each fixture, so counts from an earlier test in the same
    // process would otherwise carry over.
    probe_runs = 0;
  }
  // Declaration order matters: caller is built from state and table, so both must be constructed
  // before it and destroyed after it.
  AppState state;
  CommandTable table;
  InProcessCaller caller;
};

TEST_F(Dispatch, ArgumentErrorsAreRefusedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    const char* body;
    const char* refusal;
  };
  // 4294967296 is 2^32, one past the largest u32, and -1 is one below the smallest. A duplicate
  // key or a body that is not an object is refused for the whole call, so those texts name no
  // argument.
  const Case cases[] = {
      {"doc_probe", "{}",
       "invalid args `doc` for command `doc_probe`: command doc_probe missing required key doc"},
      {"doc_probe", R"({"doc": -1})",
       "invalid args `doc` for command `doc_probe`: invalid value: integer `-1`, expected u32"},
      {"doc_probe", R"({"doc": 4294967296})",
       "invalid args `doc` for command `doc_probe`: invalid value: integer `4294967296`, expected u32"},
      {"doc_probe", R"({"doc": 1.5})",
       "invalid args `doc` for command `doc_probe`: invalid type: floating point `1.5`, expected u32"},
      {"doc_probe", R"({"doc": null})",
       "invalid args `doc` for command `doc_probe`: invalid type: null, expected u32"},
      {"cancel_task", R"({"task": -3})",
       "invalid args `task` for command `cancel_task`: invalid value: integer `-3`, expected u64"},
      {"cancel_task", R"({"task": "3"})",
       "invalid args `task` for command `cancel_task`: invalid type: string \"3\", expected u64"},
      {"image_probe", R"({"format": "PNG", "dpi": 96})",
       "invalid args `format` for command `image_probe`: unknown variant `PNG`, expected one of `png`, `jpeg`"},
      // The first bad argument is the one reported.
      {"image_probe", R"({"format": 1, "dpi": "x"})",
       "invalid args `format` for command `image_probe`: invalid type: integer `1`, expected one of `png`, "
       "`jpeg`"},
      {"image_probe", R"({"format": "png", "dpi": 96, "tile": {"x": 1}})",
       "invalid args `tile` for command `image_probe`: missing field `y`"},
      {"image_probe", R"({"format": "png", "dpi": 96, "tile": {"x": 1, "y": 2, "y": 3}})",
       "invalid args for command `image_probe`: duplicate key \"y\""},
      {"doc_probe", "[1]", "invalid args for command `doc_probe`: invalid type: sequence, expected a map"},
      {"file_stamp", R"({"path": 5})",
       "invalid args `path` for command `file_stamp`: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    // The body goes in as raw text because a duplicate key would not survive being built as a Json
    // object.
    Reply reply = caller.call_body(c.name, c.body);
    ASSERT_EQ(reply.kind(), Reply::Kind::refusal) << c.body;
    EXPECT_EQ(reply.refusal_text(), c.refusal);
    // What travels is a JSON string, not an error object.
    EXPECT_EQ(reply.body(), json_text(Json(c.refusal)));
  }
  EXPECT_EQ(probe_runs, 0);
}

TEST_F(Dispatch, ExtraMembersAndOptionalFormsAreAccepted) {
  // "Doc" does not stand in for "doc": keys differ by case, and the unknown ones are ignored.
  EXPECT_EQ(caller.call("doc_probe", {{"doc", 7}, {"unused", {1, 2}}, {"Doc", "x"}}).json(), 7);
  EXPECT_EQ(caller.call_body("image_probe", R"({"format":"jpeg","dpi":300})").json(),
            Json({"jpeg", 300, nullptr}));
  EXPECT_EQ(caller.call_body("image_probe", R"({"format":"png","dpi":1,"tile":null})").json(),
            Json({"png", 1, nullptr}));
  EXPECT_EQ(caller.call_body("image_probe", R"({"format":"png","dpi":1,"tile":{"x":2,"y":2.5,"z":0}})").json(),
            Json({"png", 1, Json{2, 2.5}}));
  EXPECT_EQ(caller.call_body("take_pending_paths", "").json(), Json::array());
  // One doc_probe call and three image_probe calls; take_pending_paths does not touch the counter.
  EXPECT_EQ(probe_runs, 4);
}

TEST_F(Dispatch, NamesMatchByteForByte) {
  for (const char* name : {"Cancel_Task", "CANCEL_TASK", "cancel_tas", "cancel_task ", "cancel"}) {
    Reply reply = caller.call(name, {{"task", 1}});
    ASSERT_EQ(reply.kind(), Reply::Kind::refusal) << name;
    EXPECT_EQ(reply.refusal_text(), not_found_text(name));
  }
  // The exact name with the same argument reaches the command, so the refusals above came from the
  // names alone.
  EXPECT_EQ(caller.call("cancel_task", {{"task", 1}}).json(), false);

  AppState other;
  Dispatcher dispatcher(other, table);
  bool answered = false;
  EXPECT_FALSE(dispatcher.dispatch("no_such_command", "{}", {}, [&](Reply) { answered = true; }));
  EXPECT_FALSE(answered);  // not taken: the host answers with its own text
}

TEST_F(Dispatch, RepliesTravelAsJsonBytesErrorObjectOrRefusalString) {
  Reply bytes = caller.call("bytes_probe");
  ASSERT_EQ(bytes.kind(), Reply::Kind::bytes);
  EXPECT_TRUE(bytes.ok());
  // The explicit length keeps the trailing zero byte, which a string built from the bare literal
  // would lose.
  EXPECT_EQ(bytes.body(), std::string("VLR1\0", 5));

  Reply error = caller.call("error_probe");
  EXPECT_FALSE(error.ok());
  EXPECT_EQ(error.body(), R"({"code":"page_out_of_range","detail":"page 9 of 3"})");

  Reply thrown = caller.call("throwing_probe");
  EXPECT_EQ(thrown.body(), R"({"code":"internal","detail":"exploded"})");
  EXPECT_EQ(caller.call("throwing_main").body(), R"({"code":"internal","detail":"main exploded"})");

  // Text that is not valid UTF-8 never makes a reply fail to serialise.
  EXPECT_EQ(Reply(CommandError{ErrorCode::file_not_found, "a\xFF"}).body(),
            "{\"code\":\"file_not_found\",\"detail\":\"a\xEF\xBF\xBD\"}");
}

TEST_F(Dispatch, WindowCommandsRefuseACallerThatIsNotAWindow) {
  // A default Caller carries no window. The fullscreen flag checked below stays false, which shows
  // the probe did not run.
  Reply refused = caller.call_as(Caller{}, "window_probe", "{}");
  ASSERT_EQ(refused.kind(), Reply::Kind::refusal);
  EXPECT_EQ(refused.refusal_text(), not_a_window_text("window_probe"));
  EXPECT_FALSE(caller.window().fullscreen);

  EXPECT_EQ(caller.call("window_probe").json(), true);
  EXPECT_TRUE(caller.window().fullscreen);
}

TEST_F(Dispatch, MainCommandsAnswerBeforeDispatchReturns) {
  Dispatcher dispatcher(state, table);
  bool answered = false;
  EXPECT_TRUE(dispatcher.dispatch("get_settings", "{}", {}, [&](Reply reply) {
    answered = true;
    EXPECT_EQ(reply.json()["theme"], "system");
  }));
  // Checked with no waiting in between, so the test fails if the reply comes only after dispatch
  // has returned.
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace vl
