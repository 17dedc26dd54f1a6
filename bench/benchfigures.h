// Figures of benchmarks that run a command and its reference in turns: the
// median of each side's timings.
#pragma once

#include <algorithm>
#include <vector>

namespace benchfigures {

// The median of the timings (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace benchfigures
