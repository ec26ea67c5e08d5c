#include "area/routes/routes.h"
#include "area/sync.h"
namespace area { int routed() { return synced(); } }
