#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace tevano::bench {

// Readings of one figure, reported as median and maximum.
struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
  double max() const {
    return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
  }
};

}  // namespace tevano::bench
