#pragma once
#include "area/store.h"
namespace area { inline int expected() { return 2; } }
