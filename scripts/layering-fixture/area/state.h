#pragma once
// The area's own fields; no source of its name, so the folder's base library owns it.
namespace area { struct State { int n = 0; }; }
