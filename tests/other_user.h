// Test helper: runs programs of the build as another user (uid 65534, or the credentials a test
// gives, supplementary groups included) from copies in a directory every user can reach, since
// the build tree may lie where that user cannot (a checkout in root's home).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/run_program.h"

namespace other_user {

struct Credentials {
  uid_t uid = 65534;
  gid_t gid = 65534;
  std::vector<gid_t> groups;  // supplementary
};

// Exit statuses of RunAs that are the helper's, not the program's.
inline constexpr int kMayNotSwitch = 77;  // this process may not take the credentials
inline constexpr int kCannotExec = 78;    // the copy could not be run as that user

// Copies of the build's programs (bin/NAME) and of its libraries (lib/, links kept), in a
// directory under /tmp that every user may read and search; removed at the end. error() says
// why there are none.
class ReachableBuild {
 public:
  explicit ReachableBuild(const std::vector<std::string>& programs) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/trt-build-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error_ = "cannot make a directory under /tmp";
      return;
    }
    dir_ = pattern;
    std::error_code ec;
    fs::create_directory(dir_ + "/bin", ec);
    if (!ec) fs::create_directory(dir_ + "/lib", ec);
    for (const std::string& p : programs) {
      if (!ec) fs::copy_file(BuildDir() + "/bin/" + p, dir_ + "/bin/" + p, ec);
    }
    if (!ec && fs::is_directory(BuildDir() + "/lib")) {
      fs::copy(BuildDir() + "/lib", dir_ + "/lib", fs::copy_options::copy_symlinks, ec);
    }
    for (const char* d : {"", "/bin", "/lib"}) {
      if (!ec && ::chmod((dir_ + d).c_str(), 0755) != 0) ec.assign(errno, std::generic_category());
    }
    if (ec) error_ = "cannot copy the build to " + dir_ + ": " + ec.message();
  }
  ~ReachableBuild() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ReachableBuild(const ReachableBuild&) = delete;
  ReachableBuild& operator=(const ReachableBuild&) = delete;

  const std::string& error() const { return error_; }
  std::string Program(const std::string& name) const { return dir_ + "/bin/" + name; }
  std::string LibDir() const { return dir_ + "/lib"; }

 private:
  std::string dir_, error_;
};

// Runs the program at `path` as `who`, with `env` added, in `cwd` (none: the current one).
// Status kMayNotSwitch or kCannotExec when it did not run.
inline ProgramRun RunProgramAs(const Credentials& who, const std::string& path,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& env = {},
                               const std::string& cwd = "",
                               std::chrono::seconds timeout = std::chrono::seconds(60)) {
  ProgramRun run;
  int out[2];
  if (::pipe(out) != 0) return run;
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setgid(who.gid) != 0 ||
        ::setuid(who.uid) != 0) {
      _exit(kMayNotSwitch);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(kCannotExec);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    _exit(kCannotExec);
  }
  ::close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Runs the copy of `program` as `who`, with the copies of the libraries first on the search
// path; as RunProgramAs.
inline ProgramRun RunAs(const Credentials& who, const ReachableBuild& build,
                        const std::string& program, const std::vector<std::string>& args,
                        std::vector<std::string> env = {}, const std::string& cwd = "",
                        std::chrono::seconds timeout = std::chrono::seconds(60)) {
  env.push_back("LD_LIBRARY_PATH=" + build.LibDir());
  return RunProgramAs(who, build.Program(program), args, env, cwd, timeout);
}

// GTEST_SKIP's message for a run that did not happen, empty when it did.
inline std::string WhyNotRun(const ProgramRun& r, const Credentials& who) {
  if (r.status == kMayNotSwitch) {
    return "this process may not switch to uid " + std::to_string(who.uid);
  }
  if (r.status == kCannotExec && r.out.empty()) {
    return "uid " + std::to_string(who.uid) + " cannot run a copy of the build under /tmp";
  }
  return "";
}

}  // namespace other_user
