// Test helper: runs a piece of the program in a forked child whose standard input is a
// given text and whose standard output is collected, for code that reads the console.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

struct ChildRun {
  std::string out;  // everything the child printed on standard output
  int status = -1;  // its exit status (the body's result), -1 when it did not exit
};

inline ChildRun RunInChild(const std::string& input, const std::function<int()>& body) {
  int in[2], out[2];
  ChildRun run;
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    int status = body();
    std::fflush(stdout);
    _exit(status);
  }
  close(in[0]);
  close(out[1]);
  // Scripts are small: they fit the pipe, so they are written whole before reading.
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "input not written";
  }
  close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
