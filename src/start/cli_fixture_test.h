// The shell of the server on a scripted terminal, with the slots emptied for each test.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/lineedit/shell.h"
#include "start/cli.h"
#include "start/cli_services.h"
#include "start/system_status.h"

namespace vaxo::start {

// Replays answers and passwords and records what the shell writes.
class ScriptTerminal : public platform::lineedit::Terminal {
 public:
  std::deque<std::string> answers;    // read by ReadAnswer and ReadPassword alike, in order
  int reads = 0;                      // answers and passwords asked for
  std::string output;

  Result<platform::lineedit::ReadResult> ReadLine(const platform::lineedit::Prompt&) override {
    return platform::lineedit::ReadResult{};
  }
  Result<std::string> ReadAnswer() override {
    ++reads;
    if (answers.empty()) return platform::base::Fail("EOF");
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
  Result<std::string> ReadPassword() override { return ReadAnswer(); }
  void AddHistory(std::string_view) override {}
  void Write(std::string_view text) override { output += text; }
  bool Colors() const override { return false; }
  bool OutputIsTerminal() const override { return false; }
};

class CLITest : public ::testing::Test {
 protected:
  CLITest() : shell_(ShellSettings(), &term_) {
    saved_ = CLIServices();
    saved_status_ = StatusSources();
    CLIServices() = CLISlots{};
    StatusSources() = StatusSlots{};
    AddCommands(shell_, true);
  }
  ~CLITest() override {
    CLIServices() = saved_;
    StatusSources() = saved_status_;
  }

  // Runs one line with these answers; returns what it printed.
  std::string Run(std::string_view line, std::vector<std::string> answers = {}) {
    term_.answers.assign(answers.begin(), answers.end());
    term_.reads = 0;
    term_.output.clear();
    shell_.Execute(line);
    return term_.output;
  }

  ScriptTerminal term_;
  platform::lineedit::Shell shell_;
  CLISlots saved_;
  StatusSlots saved_status_;
};

}  // namespace vaxo::start
