#pragma once
namespace area { int routed(); }
