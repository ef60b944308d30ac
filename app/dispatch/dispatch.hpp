// The command layer: command table, argument readers, replies, dispatcher and
// the in-process caller.
#pragma once

#include "app/dispatch/args.hpp"
#include "app/dispatch/caller.hpp"
#include "app/dispatch/command_table.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/in_process.hpp"
#include "app/dispatch/reply.hpp"
