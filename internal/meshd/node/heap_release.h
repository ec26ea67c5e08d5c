// The process heap's bound. glibc gives each thread that allocates while
// another holds its arena an arena of its own (up to eight per core), keeps
// what is freed in each for reuse, and lets a large block it has once freed
// raise the size below which blocks come from an arena rather than their own
// mapping. With a handler thread for every admission slot, each arena keeps
// the high-water mark of the sync pages and documents its threads once built,
// and the relay grows by gigabytes while little of it is in use. So the node
// keeps few arenas, maps large blocks on their own (given back when freed),
// and a background task hands the freed pages inside the arenas back to the
// system at a fixed interval.
#pragma once

#include <chrono>
#include <cstddef>

#include "meshd/frame/app.h"

namespace meshd::node {

// Arenas at most, and the block size from which a block is mapped on its own.
inline constexpr int kHeapArenaMax = 8;
inline constexpr std::size_t kHeapMmapThreshold = 128 * 1024;
// How often the freed pages go back to the system.
inline constexpr std::chrono::seconds kHeapReleaseInterval{5};

// Sets the arena and mapping bounds; called once at start, before any thread
// is made (arenas made before keep existing). False when the allocator refused.
bool boundProcessHeap();

// Gives the freed pages of every arena back to the system now; true when any went.
bool releaseFreeHeap();

// The task that calls releaseFreeHeap every kHeapReleaseInterval, owned by the App.
void startHeapReleaseWorker(frame::App& app);

}  // namespace meshd::node
