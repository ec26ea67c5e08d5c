#pragma once
namespace area { int synced(); }
