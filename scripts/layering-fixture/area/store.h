#pragma once
namespace area { int stored(); }
