// The figures that are not microbenchmarks: each runs the simulated driver for a while and
// writes its results as one JSON object.
#pragma once

#include <string>
#include <vector>

namespace canalusb::bench {

struct FigureOptions {
  unsigned long frames = 100000;     // latency: frames measured
  unsigned long warmupFrames = 1000; // latency: frames sent first and not measured
  double rate = 9009;                // frames per second in each direction per channel
  double seconds = 30;               // length of a paced run
  double idleSeconds = 10;           // length of an idle measurement
  std::vector<int> channels{1, 8, 32, 128};
  std::string out; // result file; standard output when empty
};

// Time from a frame entering the adapter to the return of CanalBlockingReceive.
int latencyFigure(const FigureOptions &options);
// CPU cost of one channel at the paced rate, and of the same channel idle.
int cpuFigure(const FigureOptions &options);
// CPU cost of 1, 8, 32, ... channels each at the paced rate, and idle.
int scalingFigure(const FigureOptions &options);

} // namespace canalusb::bench
