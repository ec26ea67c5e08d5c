/* Compiled as C: the bridge header must stay usable from plain C callers. */
#include <string.h>

#include "lattix/qor_pq_bridge.h"

int lattix_c_wallet_id_of_abc(char out[QOR_PQ_WALLET_ID_BUFFER_BYTES]) {
  const uint8_t key[3] = {'a', 'b', 'c'};
  uint8_t id[QOR_PQ_WALLET_ID_BUFFER_BYTES];
  const int32_t rc = qor_pq_wallet_id_from_canonical_sign_public_key(key, sizeof key, id);
  if (rc != QOR_PQ_OK) return rc;
  memcpy(out, id, sizeof id);
  return 0;
}
