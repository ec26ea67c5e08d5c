#pragma once
#include "core/core.h"
namespace base { int two(); }
