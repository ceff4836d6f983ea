// The example programs' command lines as a table of cases: each program run once, its exit
// status and a part of the one line it prints checked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace qv::test {

struct CommandLineCase {
  const char* program;            // path of the program
  std::vector<std::string> args;  // its arguments (at least one)
  int exitStatus;                 // what it must exit with
  const char* text;               // a part of the one line it prints
};

inline void ExpectCommandLineAnswers(const std::vector<CommandLineCase>& cases, std::chrono::milliseconds timeout) {
  for (const CommandLineCase& c : cases) {
    std::vector<std::string> command{c.program};
    command.insert(command.end(), c.args.begin(), c.args.end());
    ChildProcess program(command);
    ASSERT_TRUE(program.started()) << c.program;
    const std::string what = std::string(c.program) + " " + c.args[0];
    EXPECT_EQ(program.Wait(timeout), c.exitStatus) << what;
    EXPECT_NE(program.output.find(c.text), std::string::npos) << what << ": " << program.output;
  }
}

}  // namespace qv::test
