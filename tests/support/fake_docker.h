// Puts the fake docker first on PATH for the life of the object, with its own log and rules.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace vantorel::testing {

class FakeDocker {
 public:
  FakeDocker();
  ~FakeDocker();  // restores PATH and the environment
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;

  // Calls whose arguments, joined by single spaces, match glob get this answer. Rules are tried in
  // the order they were added; the first match wins.
  // stderrText goes to standard error before output goes to standard output.
  void rule(const std::string& glob, int exitCode, const std::string& output = "",
            std::chrono::milliseconds sleep = std::chrono::milliseconds(0), const std::string& stderrText = "");
  // Calls that match glob wait, before they answer, until openGate() or the end of this object: a
  // step that lasts exactly as long as the test needs, however slow the machine.
  void gatedRule(const std::string& glob, int exitCode, const std::string& output = "");
  // Lets every gated call, waiting or to come, answer.
  void openGate();
  // Drops every rule: calls from now on answer from the rules added after this.
  void clearRules();
  // The argument vectors of all calls so far, in order.
  std::vector<std::vector<std::string>> calls() const;
  // The same, each joined by single spaces.
  std::vector<std::string> callLines() const;

  // Every "-f FILE" of the calls so far, in order, with the bytes the file held when the call began.
  std::vector<std::pair<std::string, std::string>> filesRead() const;
  // From now on every call first writes content over path, as a container sharing the directory
  // may do at any moment.
  void plantOnEveryCall(const std::string& path, const std::string& content);

  // For each call so far, its COMPOSE_* and VANTOREL_* variables, joined by single spaces.
  std::vector<std::string> environments() const;

  // The calls that started while another call was still running, each joined by single spaces.
  std::vector<std::string> overlaps() const;

  // The directory holding the "docker" executable, and the log and rules files, for tests that run
  // the agent binary with their own environment.
  const std::string& binDir() const { return binDir_; }
  const std::string& logFile() const { return log_; }
  const std::string& rulesFile() const { return rules_; }

 private:
  void addRule(const std::string& glob, int exitCode, const std::string& output, const std::string& wait,
               const std::string& stderrText);

  TempDir dir_;
  std::string binDir_, log_, rules_, files_, overlaps_, environments_;
  int gateFd_ = -1;  // holds the gate shut while open
  std::string oldPath_;
  bool hadPath_ = false;
};

// Removes every directory holding a "docker" executable from PATH for the life of the object.
class NoDocker {
 public:
  NoDocker();
  ~NoDocker();

 private:
  std::string oldPath_;
};

}  // namespace vantorel::testing
