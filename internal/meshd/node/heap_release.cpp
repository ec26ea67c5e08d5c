#include "meshd/node/heap_release.h"

#include <malloc.h>

#include "meshd/frame/background_wait.h"

namespace meshd::node {

bool boundProcessHeap() {
  // Setting the threshold also stops glibc from raising it (and the trim
  // threshold with it) after a large block is freed.
  const bool arenas = mallopt(M_ARENA_MAX, kHeapArenaMax) == 1;
  const bool mmap = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapThreshold)) == 1;
  const bool trim = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapMmapThreshold)) == 1;
  return arenas && mmap && trim;
}

bool releaseFreeHeap() {
  return malloc_trim(0) == 1;
}

void startHeapReleaseWorker(frame::App& app) {
  app.startWorker("heap release", [](std::stop_token stop) {
    while (frame::sleepUnlessStopped(stop, kHeapReleaseInterval)) releaseFreeHeap();
  });
}

}  // namespace meshd::node
