#pragma once
// What other areas call.
#include "area/store.h"
#include "core/core.h"
