#include "base/base.h"
namespace base { int two() { return core::one() + 1; } }
