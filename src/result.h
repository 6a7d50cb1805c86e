// The outcome of an engine's run (halvorn's extraction, halvorn-pack's
// packing, halvorn-check's checks) and of each step of such a run.
#pragma once

// How a run, or one step of it, ended. A step that returns `failed` has
// already written the error message that explains the failure, so its
// caller only stops the run and writes nothing more about it. The
// conversion is the one exception: convert_sound and measure_sound return
// `failed` with the reason in a string, and their caller puts it into a
// message that names the listing's line.
enum class TResult { ok, failed };

// The message that an engine or a front end writes when memory runs out in
// a step that has no message of its own for that case. Steps that have one
// name what they were doing ("Error: Can't allocate memory to check NAME.").
constexpr const char* OUT_OF_MEMORY_MESSAGE = "Error: Can't allocate memory.\n";
