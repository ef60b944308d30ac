// The command layer: command table, argument readers, replies, dispatcher and
// the in-process caller (library vl_dispatch_in_process, linked by tests and
// tools only).
//
// A command group registers its commands in its own file:
//
//   Reply take_pending_paths(const CommandCall& call);     // runs on the main thread
//   Task<Reply> open_document(CommandCall call);           // runs as a task
//   void register_viewer_commands(CommandTable& table) {
//     table.add_main("take_pending_paths", take_pending_paths);
//     table.add_task("open_document", open_document);
//     table.add_task("choose_folder", choose_folder, /*takes_window=*/true);
//   }
//
// and the group's function is called from all_commands() (app/commands/).
// A command reads its arguments with ArgReader (args.hpp), takes what it
// needs from call.app(), and answers with a Reply: a Json value, a
// CommandError or a Result<Json>/Result<void> (implicitly), Reply::bytes(...)
// for raw bytes, or args.refusal() for a bad argument. A task awaits engine
// replies with `co_await receiver` and heavy work with `co_await
// run_blocking(fn)` (core/runtime).
#pragma once

#include "app/dispatch/args.hpp"
#include "app/dispatch/caller.hpp"
#include "app/dispatch/command_table.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/in_process.hpp"
#include "app/dispatch/reply.hpp"
