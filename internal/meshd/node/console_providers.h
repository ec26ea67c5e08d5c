// Hands the console the reads of the areas it shows.
#pragma once

#include "meshd/frame/app.h"

namespace meshd::node {

// Sets the console's providers on a node whose console state exists.
void wireConsoleProviders(frame::App& app);

}  // namespace meshd::node
