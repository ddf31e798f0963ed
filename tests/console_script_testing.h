// Test helper: runs a console screen in a forked child with a scripted standard input (a pipe,
// so the console layer takes the script's lines as a person's answers) and captures what it
// prints, the calls a fake recorded and the exit status. Input ending at a prompt ends the
// child with kInputEnded, after the calls are printed. Also a fresh engine home per test.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/console.h"
#include "tests/run_in_child.h"

namespace console_testing {

// A fresh, empty temporary directory made the engine home (TAPEENGINE_HOME) of this process
// and of the programs it starts, for the life of the object; removed afterwards.
class ScopedEngineHome {
 public:
  ScopedEngineHome() {
    char pattern[] = "/tmp/trt-home-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (const char* old = std::getenv("TAPEENGINE_HOME")) old_ = old;
    setenv("TAPEENGINE_HOME", path_.c_str(), 1);
  }
  ~ScopedEngineHome() {
    if (old_) {
      setenv("TAPEENGINE_HOME", old_->c_str(), 1);
    } else {
      unsetenv("TAPEENGINE_HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedEngineHome(const ScopedEngineHome&) = delete;
  ScopedEngineHome& operator=(const ScopedEngineHome&) = delete;

  const std::string& path() const { return path_; }
  std::string Env() const { return "TAPEENGINE_HOME=" + path_; }

 private:
  std::string path_;
  std::optional<std::string> old_;
};

struct ScriptedRun {
  std::string screen;              // everything printed on standard output
  std::vector<std::string> calls;  // the fake's calls, in order
  int status = -1;                 // kReturned, kInputEnded, or another exit status
  bool ended = false;              // the child exited (was not killed by a signal)
};

inline constexpr int kReturned = 0;
inline constexpr int kInputEnded = 77;
inline constexpr char kCallsMarker[] = "\n#calls#\n";

// The child's way to the fake's calls, for the end-of-input handler.
inline std::function<std::vector<std::string>()> g_child_calls;

inline void PrintCalls() {
  std::fputs(kCallsMarker, stdout);
  for (const std::string& c : g_child_calls()) std::printf("%s\n", c.c_str());
  std::fflush(stdout);
}

inline void EndChildAtEndOfInput() {
  PrintCalls();
  _exit(kInputEnded);
}

// `body` runs in the child; `calls` gives the fake's calls, printed after the screen. A body
// that returns an int gives the child's exit status; otherwise it is kReturned.
template <typename Body, typename Calls>
ScriptedRun RunScripted(const std::string& input, Body body, Calls calls) {
  ScriptedRun run;
  ChildRun child = RunInChild(input, [&] {
    g_child_calls = calls;
    platform::SetEndOfInputHandler(EndChildAtEndOfInput);
    int status = kReturned;
    if constexpr (std::is_same_v<decltype(body()), int>) {
      status = body();
    } else {
      body();
    }
    PrintCalls();
    return status;
  });
  const std::string& all = child.out;
  run.ended = child.status >= 0;
  run.status = child.status;
  size_t marker = all.find(kCallsMarker);
  run.screen = all.substr(0, marker);
  if (marker != std::string::npos) {
    size_t pos = marker + sizeof kCallsMarker - 1;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      run.calls.push_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  return run;
}

}  // namespace console_testing
