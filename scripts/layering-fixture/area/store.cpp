#include "area/store.h"
#include "area/state.h"
#include "base/base.h"
namespace area { int stored() { return base::two() + State{}.n; } }
