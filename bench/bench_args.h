// Command-line arguments shared by the database benchmarks.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// argv[index] as a comma-separated list of client counts, else the default.
inline std::vector<int> clientCountsArg(int argc, char** argv, int index, std::vector<int> def) {
  if (argc <= index) return def;
  std::vector<int> out;
  for (std::string list = argv[index]; !list.empty();) {
    auto comma = list.find(',');
    out.push_back(std::atoi(list.substr(0, comma).c_str()));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  return out;
}

}  // namespace bench
