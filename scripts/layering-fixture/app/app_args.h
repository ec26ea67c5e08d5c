/*
 * Counts the arguments after the program name: argc 3 gives 2.
 */
#pragma once
#include "core/core.h"
inline int argCount(int argc) { return argc - core::one(); }
