// meshd: the relay node server.
#include "run.h"

int main() {
  return meshd::cmd::runMeshd();
}
