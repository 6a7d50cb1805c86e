// The result of every engine's run and of each step of one.
#pragma once

// How a run, or a step of it, ended: `failed` after a failure whose message
// is written.
enum class TResult { ok, failed };

// What an engine or a front end writes when memory runs out where no
// message of its own is for.
constexpr const char* OUT_OF_MEMORY_MESSAGE = "Error: Can't allocate memory.\n";
