// The asynchronous run time of the back end: a small executor on which command
// tasks run, a blocking pool for heavy work, one-shot reply channels, watched
// values, and the registry through which long jobs report progress and
// receive cancellation. Nothing here blocks a thread per pending request.
#pragma once

#include "core/runtime/executor.hpp"
#include "core/runtime/jobs.hpp"
#include "core/runtime/reply.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/watch.hpp"
