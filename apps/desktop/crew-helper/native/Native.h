/* The plain-C boundary of desktop control inside crew-helper.
 *
 * Rules for every qx_ function here:
 * - C linkage and C types only; callable from C and C++.
 * - Never raises, never aborts on bad input: every failure is a result code.
 * - Safe to call from any thread at the same time; keeps no state between
 *   calls and allocates nothing unless the function says otherwise.
 * - Output parameters are written only on success; a null output pointer is
 *   allowed and simply not written.
 */
#ifndef QX_CREW_HELPER_NATIVE_H
#define QX_CREW_HELPER_NATIVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Names a process by pid and kernel start time (seconds since 1970 and the
 * microseconds within that second). Returns 1 when `pid` is a live process
 * (not a zombie) whose effective user is the caller's effective user, and
 * writes its start time and parent pid; returns 0 otherwise, including for
 * pid 1 and below, thread ids that are not process ids, and processes that
 * cannot be read. */
int qx_team_process(int32_t pid, uint64_t* start_sec, uint64_t* start_usec, int32_t* parent_pid);

/* Sends `signal_number` to `pid` only while qx_team_process still reports
 * exactly the given start time. Returns 1 when the signal was delivered, else
 * 0 (identity gone or changed, other user, zombie, delivery refused). */
int qx_team_signal(int32_t pid, uint64_t start_sec, uint64_t start_usec, int signal_number);

#ifdef __cplusplus
}
#endif

#endif /* QX_CREW_HELPER_NATIVE_H */
