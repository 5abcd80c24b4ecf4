/* Compiled as C: the boundary header must stand on its own in plain C. */
#include "crew-helper/native/Native.h"

#include <stddef.h>

/* Reads `pid` with every output left out, then sends it the null signal
 * through the identity read with all outputs present. Returns 2 when both
 * calls succeed. */
int qx_test_c_boundary(int32_t pid) {
  uint64_t seconds = 0;
  uint64_t micros = 0;
  int32_t parent = 0;
  int ok = qx_team_process(pid, NULL, NULL, NULL);
  if (qx_team_process(pid, &seconds, &micros, &parent) == 1) {
    ok += qx_team_signal(pid, seconds, micros, 0);
  }
  return ok;
}
