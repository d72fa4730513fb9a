// canaltool: a command-line CANAL client for any CANAL driver library.
#include <cstdio>
#include <exception>
#include <string>

#include "cli/commands.h"
#include "cli/extcap_command.h"
#include "cli/usage_text.h"
#include "common/interrupt_flag.h"
#include "common/option_parser.h"

namespace canaltool {
namespace {

// Routes a command line to the code that serves it. Extcap requests are recognised first and take
// their own path; otherwise splitCommandLine separates the global options from the command word
// and its arguments, and run looks the word up in a table of these entries. The chosen function
// gets a ToolContext built from the global options and the remaining words, and its result becomes
// the exit code. Exceptions that reach run are turned into a message and an exit code there.
struct CommandEntry {
  const char *name;
  int (*run)(ToolContext &, const Arguments &);
};

// A command is reachable only through its entry here; the name is compared exactly, with no
// abbreviations.
constexpr CommandEntry COMMANDS[] = {
    {"dump", dumpCommand},     {"send", sendCommand}, {"gen", genCommand},
    {"info", infoCommand},     {"demo", demoCommand}, {"serve", serveCommand},
    {"bridge", bridgeCommand}, {"play", playCommand}, {"sim", simCommand},
    {"top", topCommand},
};

// Separates the global options (accepted before or after the command word) from the
// command and its own arguments.
struct CommandLine {
  GlobalOptions global;
  std::string command;
  Arguments rest;
  bool help = false;
};

// Words that are neither global options nor the command are passed on in their order, for the
// command's own parser to judge.
CommandLine splitCommandLine(int argc, char **argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Accepts both "--driver=PATH" and "--driver PATH". The second form advances the loop's index,
    // captured by reference, so that the value is not read again as a word of its own.
    auto value = [&](const char *option) {
      const std::string prefix = std::string(option) + "=";
      if (arg.rfind(prefix, 0) == 0) {
        return arg.substr(prefix.size());
      }
      if (i + 1 >= argc) {
        throw UsageError(std::string("option ") + option + " needs a value");
      }
      return std::string(argv[++i]);
    };
    auto is = [&](const char *option) {
      return arg == option || arg.rfind(std::string(option) + "=", 0) == 0;
    };
    if (arg == "--") {
      // What follows "--" is handed on untouched, even if it looks like a global option.
      for (++i; i < argc; ++i) {
        line.rest.emplace_back(argv[i]);
      }
      break;
    }
    if (is("--driver")) {
      line.global.driverPath = value("--driver");
    } else if (is("--params")) {
      line.global.params = value("--params");
    } else if (is("--flags")) {
      line.global.flags = parseUnsignedAnyBase(value("--flags"), "--flags");
    } else if (arg == "-h" || arg == "--help") {
      line.help = true;
    } else if (line.command.empty() && arg[0] != '-') {
      // Only the first word without a leading dash becomes the command. In "-n 5 dump" that would
      // be "5", so a command's options with separate values belong after its name.
      line.command = arg;
    } else {
      line.rest.push_back(arg);
    }
  }
  return line;
}

int run(int argc, char **argv) {
  CommandLine line;
  try {
    // Has to come before the split, which knows nothing of extcap options and would pass them on
    // as a command's arguments.
    if (isExtcapCommandLine(argc, argv)) {
      return extcapCommand(argc, argv);
    }
    line = splitCommandLine(argc, argv);
    // Help is tested before the command is required, so that a bare --help works.
    if (line.help) {
      std::fputs(line.command.empty() ? USAGE_TEXT : commandHelp(line.command), stdout);
      return EXIT_OK;
    }
    if (line.command.empty()) {
      throw UsageError("no command given");
    }
    for (const CommandEntry &entry : COMMANDS) {
      if (line.command == entry.name) {
        // Installed before the command runs, so that Ctrl-C is already handled while it opens its
        // channel.
        installInterruptHandler();
        ToolContext context(line.global);
        return entry.run(context, line.rest);
      }
    }
    throw UsageError("unknown command '" + line.command + "'");
  } catch (const UsageError &error) {
    std::fprintf(stderr, "canaltool: %s (see canaltool --help)\n", error.what());
    return EXIT_USAGE;
  } catch (const std::exception &error) {
    printError(std::string("unexpected failure: ") + error.what());
    return EXIT_RUNTIME_FAILURE;
  }
}

} // namespace
} // namespace canaltool

int main(int argc, char **argv) {
  return canaltool::run(argc, argv);
}
