// The loop both implementations of the platform layer run their reads,
// writes and copies in: a system call may move fewer bytes than asked (a
// pipe, a signal, a limit per call) or be interrupted before it moves any,
// and the caller of the layer is to see the whole transfer or its failure.
// Included by platform_posix.cpp and platform_win.cpp only.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform.h"

// Calls `step(done, left)` (which moves up to `left` bytes, starting `done`
// bytes into the transfer, and returns how many it moved, 0 at the end of
// the file, or -1 with errno set) until `length` bytes have moved, a step
// moves none, or one fails with an error other than EINTR, which only asks
// for the step again.
template <typename TStep>
TOsTransfer transfer_all(uint64_t length, TStep step) {
    TOsTransfer done;
    while (done.count < length) {
        int64_t n = static_cast<int64_t>(step(done.count, length - done.count));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            done.error = errno;
            break;
        }
        if (n == 0) break;
        done.count += static_cast<uint64_t>(n);
    }
    return done;
}

// The outcome of a write that transfer_all ran: a write that took no byte
// (and gave no error) fails too.
inline TOsResult written_all(const TOsTransfer& done, uint64_t length) {
    if (done.error != 0) return TOsResult{done.error};
    return TOsResult{done.count < length ? EIO : 0};
}
