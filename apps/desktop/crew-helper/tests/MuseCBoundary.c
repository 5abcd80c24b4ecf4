/* Compiled as C: a plain C caller of the desktop-control boundary. */
#include "crew-helper/native/Native.h"

#include <stddef.h>
#include <string.h>

/* Sends `request` and copies the answer into `out` (cut to `size` - 1 bytes
 * and terminated), then frees the answer. Returns the answer's length, or
 * -1 when no answer came. */
int qx_test_muse_c(const char* request, char* out, size_t size) {
  char* answer = qx_native_muse_request(request);
  size_t length = 0;
  if (answer == NULL) return -1;
  length = strlen(answer);
  if (size > 0) {
    size_t kept = length < size - 1 ? length : size - 1;
    memcpy(out, answer, kept);
    out[kept] = '\0';
  }
  qx_native_muse_free(answer);
  qx_native_muse_free(NULL);
  return (int)length;
}
