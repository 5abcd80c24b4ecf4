/* The plain-C boundary of desktop control inside crew-helper.
 *
 * Rules for every qx_ function here:
 * - C linkage and C types only; callable from C and C++.
 * - Never raises, never aborts on bad input: every failure is a result code.
 * - Unless the function says otherwise: safe to call from any thread at the
 *   same time; keeps no state between calls and allocates nothing.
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

/* Answers one desktop-control request. `request_json` is a NUL-terminated
 * UTF-8 JSON object (a null pointer reads as empty text); the answer is a
 * newly allocated NUL-terminated UTF-8 JSON object that always has "ok",
 * and on refusal exactly {"ok":false,"error":<code>}. Release it with
 * qx_native_muse_free. Returns NULL only when memory for the answer cannot
 * be had.
 *
 * Call one call at a time, in order with the program's main queue (on its
 * thread, or on a thread that holds it while it is idle): the operations
 * drive the desktop and block while they wait between steps. The desktop they act
 * on is the one the program installed before the first call
 * (qx::native::install in DesktopControl.hpp). */
char* qx_native_muse_request(const char* request_json);

/* Releases an answer of qx_native_muse_request; NULL is allowed. */
void qx_native_muse_free(char* response);

#ifdef __cplusplus
}
#endif

#endif /* QX_CREW_HELPER_NATIVE_H */
