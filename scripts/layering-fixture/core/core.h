#pragma once
namespace core { inline int one() { return 1; } }
