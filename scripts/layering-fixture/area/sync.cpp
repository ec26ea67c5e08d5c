#include "area/sync.h"
#include "area/area.h"
#include "area/state.h"
namespace area { int synced() { return stored(); } }
