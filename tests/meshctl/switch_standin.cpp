// Stand-in for the host's zero-downtime switch script: records its arguments
// in $SWITCH_STANDIN_RECORD and then, by $SWITCH_STANDIN_MODE, exits 0
// ("ok"), exits 3 ("fail") or sleeps a minute ("sleep").
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (const char* record = std::getenv("SWITCH_STANDIN_RECORD")) {
    std::ofstream out(record);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  }
  const std::string mode = std::getenv("SWITCH_STANDIN_MODE") ? std::getenv("SWITCH_STANDIN_MODE") : "ok";
  if (mode == "fail") return 3;
  if (mode == "sleep") ::sleep(60);
  return 0;
}
