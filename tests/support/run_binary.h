// Runs the real binary to its end for process tests of commands: given
// arguments, an environment of the test's own, a working directory and
// standard input, it gives back the exit status and everything written to
// the two outputs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace latchkey::testing {

struct ProcessResult {
  std::optional<int> status;  // nullopt: still running at the bound, killed
  std::string out;
  std::string err;
};

// stdin_text is written to standard input, which is then closed.
ProcessResult RunBinary(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& cwd,
                        const std::string& stdin_text = "");

// A text typed on the terminal once the prompt shows.
struct TerminalAnswer {
  std::string prompt;
  std::string text;
};

// The same with standard input and standard error on a terminal (the slave
// of a new pseudo-terminal): each answer is typed, in order, once its prompt
// has shown after the previous answer, and err holds all the terminal showed
// (standard error and any echo of what was typed).
ProcessResult RunBinaryOnTerminal(const std::vector<std::string>& args, const Env& env,
                                  const std::filesystem::path& cwd, const std::vector<TerminalAnswer>& answers);

// PATH and the sanitizers' settings of the test process, for a child's
// environment.
Env InheritedEnv();

}  // namespace latchkey::testing
