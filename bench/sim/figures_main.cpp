// bench_sim_figures FIGURE [--frames=N] [--warmup=N] [--rate=FPS] [--seconds=S]
//                          [--idle-seconds=S] [--channels=1,8,32,128] [--out=FILE]
// FIGURE is latency, cpu or scaling; the result is one JSON object.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "figures.h"

namespace {

using canalusb::bench::FigureOptions;

// "1,8,32" as numbers; empty when any piece is not a number.
std::vector<int> parseList(const char *text) {
  // For "8,32" strtol stops at the comma, which is stepped over before the next number. "8,x"
  // gives an empty list, dropping the 8, while a trailing comma as in "8," is accepted.
  std::vector<int> values;
  while (*text != '\0') {
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text) {
      return {};
    }
    values.push_back(static_cast<int>(value));
    text = (*end == ',') ? end + 1 : end;
  }
  return values;
}

bool parseOption(const char *arg, FigureOptions &options) {
  // Returns the text after "name=", or null when the argument is another option. Requiring the '='
  // right after the name keeps one name from matching a longer one that begins with it. The
  // pointer leads into arg itself, so nothing is copied.
  auto value = [arg](const char *name) -> const char * {
    const size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
  };
  if (const char *v = value("--frames")) {
    options.frames = std::strtoul(v, nullptr, 10);
  } else if (const char *v = value("--warmup")) {
    options.warmupFrames = std::strtoul(v, nullptr, 10);
  } else if (const char *v = value("--rate")) {
    options.rate = std::strtod(v, nullptr);
  } else if (const char *v = value("--seconds")) {
    options.seconds = std::strtod(v, nullptr);
  } else if (const char *v = value("--idle-seconds")) {
    options.idleSeconds = std::strtod(v, nullptr);
  } else if (const char *v = value("--channels")) {
    options.channels = parseList(v);
  } else if (const char *v = value("--out")) {
    options.out = v;
  } else {
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  FigureOptions options;
  bool valid = argc >= 2;
  for (int i = 2; valid && i < argc; ++i) {
    valid = parseOption(argv[i], options);
  }
  // The figures divide by the rate, so it must be above zero. This also refuses "--rate=abc",
  // which strtod reads as 0. An idle time of zero is allowed.
  valid = valid && options.rate > 0 && options.seconds > 0 && options.idleSeconds >= 0;
  const std::string figure = argc >= 2 ? argv[1] : "";
  if (valid && figure == "latency") {
    return canalusb::bench::latencyFigure(options);
  }
  if (valid && figure == "cpu") {
    return canalusb::bench::cpuFigure(options);
  }
  if (valid && figure == "scaling") {
    return canalusb::bench::scalingFigure(options);
  }
  // Bad options and an unknown figure name both end up here.
  std::fprintf(stderr,
               "usage: %s latency|cpu|scaling [--frames=N] [--warmup=N] [--rate=FPS] "
               "[--seconds=S] [--idle-seconds=S] [--channels=A,B,..] [--out=FILE]\n",
               argv[0]);
  return 2;
}
