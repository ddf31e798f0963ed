// The README's tour runs as written: its shell blocks, taken from the README in the source
// tree in order, run as one bash script (stopping at the first command that fails) from a
// copy of the repository's top whose build/default is this build.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The bodies of the ```sh blocks of section `heading` ("## Tour"), in order.
std::vector<std::string> ShellBlocks(const std::string& readme, const std::string& heading) {
  std::vector<std::string> blocks;
  size_t at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return blocks;
  const size_t end = readme.find("\n## ", at + 1);
  const std::string section = readme.substr(at, end == std::string::npos ? end : end - at);
  for (size_t open = 0; (open = section.find("\n```sh\n", open)) != std::string::npos;) {
    const size_t body = open + 7;
    const size_t close = section.find("\n```\n", body - 1);
    if (close == std::string::npos) break;
    blocks.push_back(section.substr(body, close + 1 - body));
    open = close + 4;
  }
  return blocks;
}

TEST(ReadmeTourTest, RunsAsWritten) {
  const std::string readme = TempWorkingDir::ReadFile(fs::path(TRT_SOURCE_DIR) / "README.md");
  const std::vector<std::string> blocks = ShellBlocks(readme, "## Tour");
  ASSERT_GE(blocks.size(), 5u) << "the README has no tour of shell blocks";

  // The top of a clone: its scripts, and this build as build/default.
  TempWorkingDir top;
  fs::create_directories(top.path() / "build");
  fs::create_directory_symlink(fs::canonical(BuildDir()), top.path() / "build" / "default");
  fs::create_directory_symlink(fs::path(TRT_SOURCE_DIR) / "scripts", top.path() / "scripts");

  std::string script =
      "set -e\n"
      // Whatever the tour left running when a command failed is stopped.
      "trap 'if [ -n \"${TAPEENGINE_HOME:-}\" ]; then tapeengine stop >/dev/null 2>&1 || true; "
      "rm -rf \"${tour:-/nonexistent}\"; fi' EXIT\n"
      "set -x\n";
  for (const std::string& b : blocks) script += b;
  script += "echo TOUR-DONE\n";
  const std::string file = (top.path() / "tour.sh").string();
  std::ofstream(file) << script;

  ProgramRun run =
      RunProgram("/bin/bash", {file}, {"TRT_SHM_NAMESPACE=tour" + std::to_string(::getpid())},
                 top.path().string(), "", std::chrono::seconds(240));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("\nTOUR-DONE\n"), std::string::npos) << run.out;
}

}  // namespace
