// The main thread as seen from the rest of the framework: which thread it is, jobs queued on
// it, and calls that wait for a job's end, failing instead of waiting forever once the main
// loop has ended.
#pragma once

#include <expected>
#include <functional>

#include "framework/app.hpp"

namespace framework::detail {

// Marks the calling thread as the one that runs (or is about to run) the main loop.
void claim_main_thread();

// True on the thread that claimed the main loop.
bool on_main_thread();

// The main loop has ended: every call still waiting, and every later one, fails.
void end_main_loop();

// Queues `job` on the main loop; an exception from it is logged and stops there.
void post_to_main_thread(std::move_only_function<void()> job);

// Runs `job` on the main thread and waits for it to end; on the main thread itself it runs
// at once. Fails when the loop has ended or `job` threw.
std::expected<void, MainThreadError> run_on_main_thread_and_wait(std::move_only_function<void()> job);

}  // namespace framework::detail
