// The toolkit as installed: `cmake --install` into a prefix under the build tree, the programs
// run from there against an engine started from there; the manuals render without warnings and
// describe every option the programs list; the service units verify; the Debian package holds
// everything and runs unpacked. A tool that is missing here skips its test, saying which.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A program on PATH, "" when there is none.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

#define REQUIRE_TOOL(var, name)         \
  const std::string var = OnPath(name); \
  if (var.empty()) GTEST_SKIP() << name << " is not installed: not checked"

// A shell command line; its output is standard output and standard error together.
ProgramRun Shell(const std::string& line, std::vector<std::string> env = {},
                 std::chrono::seconds limit = std::chrono::seconds(120)) {
  return RunProgram("/bin/sh", {"-c", line}, env, "", "", limit);
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A directory under the build tree (the tests never install elsewhere), removed at the end.
class BuildTreeDir {
 public:
  explicit BuildTreeDir(const std::string& what) {
    std::string pattern = BuildDir() + "/" + what + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BuildTreeDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An engine started from `bin` on a home of its own under /tmp (short enough for a socket),
// with its counters objects apart; stopped at the end.
class InstalledEngine {
 public:
  explicit InstalledEngine(std::string bin) : bin_(std::move(bin)) {
    char pattern[] = "/tmp/tei-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    home_ = pattern;
    env_ = {"TAPEENGINE_HOME=" + home_, "TRT_SHM_NAMESPACE=tei" + std::to_string(::getpid())};
  }
  ~InstalledEngine() {
    if (started_) Run({"stop"});
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  ProgramRun Run(std::vector<std::string> args) const {
    return RunProgram(bin_ + "/tapeengine", args, env_, "", "", std::chrono::seconds(60));
  }
  void Start() {
    ProgramRun r = Run({"start"});
    ASSERT_EQ(r.status, 0) << r.out;
    started_ = true;
  }
  // Runs `program` of `bin` in `cwd` with this engine's home.
  ProgramRun Tool(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd) const {
    return RunProgram(bin_ + "/" + program, args, env_, cwd, "", std::chrono::seconds(120));
  }

 private:
  std::string bin_, home_;
  std::vector<std::string> env_;
  bool started_ = false;
};

const char* const kInstalledFiles[] = {
    "bin/morvane",
    "bin/pellicor",
    "bin/tapeengine",
    "bin/tapeengine-rmt",
    "lib/liboxl.so",
    "lib/liboxl.so.1",
    "lib/libostrane.so",
    "lib/libostrane.so.1",
    "include/tapeservice/oxl.h",
    "include/raidsetup/ostrane.h",
    "share/man/man1/morvane.1",
    "share/man/man1/pellicor.1",
    "share/man/man8/tapeengine.8",
    "share/man/man8/tapeengine-rmt.8",
    "share/man/man5/tapeengine.5",
    "lib/systemd/system/tapeengine.service",
    "lib/systemd/user/tapeengine.service",
};

// Installs the build into a fresh prefix; the prefix.
void Install(const std::string& prefix) {
  ProgramRun r = RunProgram(TRT_CMAKE_COMMAND, {"--install", BuildDir(), "--prefix", prefix}, {},
                            "", "", std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.out;
}

// The usage text and the quick test of installed programs, against an engine of the same
// installation; the libraries they load are the installed ones.
void RunInstalled(const std::string& bin) {
  ProgramRun help = RunProgram(bin + "/tapeengine", {"--help"}, {}, "");
  EXPECT_EQ(help.status, 0) << help.out;
  EXPECT_NE(help.out.find("usage: tapeengine"), std::string::npos) << help.out;

  TempWorkingDir work;
  InstalledEngine engine(bin);
  ASSERT_NO_FATAL_FAILURE(engine.Start());
  ProgramRun usage = engine.Tool("morvane", {}, work.path().string());
  EXPECT_EQ(usage.status, 255) << usage.out;
  EXPECT_NE(usage.out.find("Usage    : morvane [options]"), std::string::npos) << usage.out;
  ProgramRun quick = engine.Tool("morvane", {"-q", "-d0", "-g0"}, work.path().string());
  EXPECT_EQ(quick.status, 0) << quick.out;
  EXPECT_NE(quick.out.find("BACKUP Report :-"), std::string::npos) << quick.out;
  EXPECT_NE(quick.out.find("RESTORE Report :-"), std::string::npos) << quick.out;
  // pellicor binds libostrane.so: its menu comes up (and ends with its input, status 1).
  ProgramRun menu = engine.Tool("pellicor", {}, work.path().string());
  EXPECT_EQ(menu.status, 1) << menu.out;
  EXPECT_NE(menu.out.find("RAID CHANGER Installation Module"), std::string::npos) << menu.out;
  EXPECT_EQ(menu.out.find("error while loading shared libraries"), std::string::npos) << menu.out;
}

TEST(PackagingTest, InstalledProgramsRunFromTheirPrefix) {
  BuildTreeDir prefix("install-test");
  ASSERT_NO_FATAL_FAILURE(Install(prefix.path()));
  for (const char* file : kInstalledFiles) {
    EXPECT_TRUE(fs::exists(prefix.path() + "/" + file)) << file;
  }
  // The plain names are links to the versioned files the tools ask for.
  for (const char* lib : {"liboxl.so", "libostrane.so"}) {
    const fs::path link = prefix.path() + "/lib/" + lib;
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::canonical(link).filename().string(), std::string(lib) + ".1.0.0");
  }
  // Nothing installed points back into the build tree.
  for (const char* program : {"morvane", "pellicor", "tapeengine", "tapeengine-rmt"}) {
    const std::string bytes = TempWorkingDir::ReadFile(prefix.path() + "/bin/" + program);
    EXPECT_EQ(bytes.find(BuildDir() + "/lib"), std::string::npos) << program;
  }
  // The build tree's libraries are out of reach: what runs is what was installed.
  RunInstalled(prefix.path() + "/bin");
}

TEST(PackagingTest, ServiceUnitsVerify) {
  REQUIRE_TOOL(analyze, "systemd-analyze");
  BuildTreeDir prefix("install-units");
  ASSERT_NO_FATAL_FAILURE(Install(prefix.path()));
  const std::string system = prefix.path() + "/lib/systemd/system/tapeengine.service";
  const std::string user = prefix.path() + "/lib/systemd/user/tapeengine.service";
  // The units start and stop the installed program.
  for (const std::string& unit : {system, user}) {
    const std::string text = TempWorkingDir::ReadFile(unit);
    EXPECT_NE(text.find("ExecStart=" + prefix.path() + "/bin/tapeengine run\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("ExecStop=" + prefix.path() + "/bin/tapeengine stop\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos) << text;
  }
  // verify also looks up the manuals the units name: those of this installation.
  const std::string manpath = "MANPATH=" + prefix.path() + "/share/man";
  ProgramRun r = Shell(Quote(analyze) + " verify " + Quote(system) + " 2>&1", {manpath});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "") << r.out;
  // A user manager needs a runtime directory of its own.
  BuildTreeDir runtime("units-runtime");
  ::chmod(runtime.path().c_str(), 0700);
  r = Shell(Quote(analyze) + " --user verify " + Quote(user) + " 2>&1",
            {"XDG_RUNTIME_DIR=" + runtime.path(), manpath});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "") << r.out;
}

const char* const kManuals[] = {"morvane.1", "pellicor.1", "tapeengine.8", "tapeengine.5",
                                "tapeengine-rmt.8"};

TEST(PackagingTest, ManualsRenderWithoutWarnings) {
  REQUIRE_TOOL(man, "man");
  for (const char* page : kManuals) {
    const std::string file = BuildDir() + "/man/" + page;
    ASSERT_TRUE(fs::exists(file)) << file;
    // Only the warnings reach the output.
    ProgramRun r = Shell(Quote(man) + " --warnings -l " + Quote(file) + " >/dev/null",
                         {"MANWIDTH=80", "LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.status, 0) << page << ": " << r.out;
    EXPECT_EQ(r.out, "") << page;
  }
}

// `needle` in `text` as a word of its own: neither a letter, digit nor '-' right before, nor a
// lower-case letter right after (so "-b" is not found in "-bs"; "-bN" names -b with its number).
bool HasWord(const std::string& text, const std::string& needle) {
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) {
    const bool before_ok =
        at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '-');
    const size_t end = at + needle.size();
    const bool after_ok =
        end >= text.size() || !std::islower(static_cast<unsigned char>(text[end]));
    if (before_ok && after_ok) return true;
  }
  return false;
}

std::string Rendered(const std::string& man, const char* page) {
  // Wide lines: no word is broken at a line's end.
  ProgramRun r = Shell(Quote(man) + " -l " + Quote(BuildDir() + "/man/" + page) + " 2>/dev/null",
                       {"MANWIDTH=1000", "LC_ALL=C"});
  return r.out;
}

TEST(PackagingTest, ManualsDescribeEveryOptionAndCommandTheProgramsList) {
  REQUIRE_TOOL(man, "man");
  // tapeengine --help: every --option, and every command of its command lists.
  ProgramRun help = RunProgram(BuildDir() + "/bin/tapeengine", {"--help"}, {}, "");
  ASSERT_EQ(help.status, 0);
  std::set<std::string> engineWords;
  // Every "--word" of the text.
  for (size_t at = 0; (at = help.out.find("--", at)) != std::string::npos;) {
    size_t end = at + 2;
    while (end < help.out.size() && (std::islower(static_cast<unsigned char>(help.out[end])) ||
                                     (help.out[end] == '-' && end > at + 2))) {
      ++end;
    }
    if (end > at + 2) engineWords.insert(help.out.substr(at, end - at));
    at = end;
  }
  // Every command: a word at the start of a line indented by two, before "Home:".
  const std::string commands = help.out.substr(0, help.out.find("\nHome:"));
  for (size_t at = 0; (at = commands.find("\n  ", at)) != std::string::npos;) {
    size_t begin = at + 3, end = begin;
    while (end < commands.size() &&
           (std::islower(static_cast<unsigned char>(commands[end])) || commands[end] == '-')) {
      ++end;
    }
    if (end > begin && std::islower(static_cast<unsigned char>(commands[begin])) &&
        (end == commands.size() || commands[end] == ' ' || commands[end] == '\n')) {
      engineWords.insert(commands.substr(begin, end - begin));
    }
    at = begin;
  }
  ASSERT_GE(engineWords.size(), 20u) << help.out;  // the lists were read at all
  const std::string engineManual = Rendered(man, "tapeengine.8");
  for (const std::string& w : engineWords) EXPECT_TRUE(HasWord(engineManual, w)) << w;

  // morvane's usage (printed when a tape service answers: the scripted fake one here).
  TempWorkingDir work;  // for its log
  ProgramRun usage =
      RunProgram(BuildDir() + "/bin/morvane", {},
                 {"LD_LIBRARY_PATH=" + BuildDir() + "/fakes/oxl-open"}, work.path().string());
  std::set<std::string> morvaneWords;
  // The option at the start of each usage line indented by tabs.
  for (size_t at = 0; (at = usage.out.find("\n\t", at)) != std::string::npos;) {
    size_t begin = at + 1;
    while (begin < usage.out.size() && usage.out[begin] == '\t') ++begin;
    size_t end = begin + 1;
    while (end < usage.out.size() && std::isalpha(static_cast<unsigned char>(usage.out[end]))) {
      ++end;
    }
    if (begin < usage.out.size() && usage.out[begin] == '-' && end > begin + 1) {
      morvaneWords.insert(usage.out.substr(begin, end - begin));
    }
    at = begin;
  }
  ASSERT_GE(morvaneWords.size(), 15u) << usage.out;
  const std::string morvaneManual = Rendered(man, "morvane.1");
  for (const std::string& w : morvaneWords) EXPECT_TRUE(HasWord(morvaneManual, w)) << w;
  // And the variable that writes results as JSON.
  EXPECT_TRUE(HasWord(morvaneManual, "MORVANE_SUMMARY"));
}

TEST(PackagingTest, DebianPackageHoldsEverythingAndRunsUnpacked) {
  REQUIRE_TOOL(dpkgDeb, "dpkg-deb");
  REQUIRE_TOOL(dpkg, "dpkg");
  BuildTreeDir out("deb-test");
  ProgramRun pack =
      RunProgram(TRT_CPACK_COMMAND,
                 {"-G", "DEB", "--config", BuildDir() + "/CPackConfig.cmake", "-B", out.path()}, {},
                 BuildDir(), "", std::chrono::seconds(300));
  ASSERT_EQ(pack.status, 0) << pack.out;
  std::string deb;
  for (const auto& e : fs::directory_iterator(out.path())) {
    if (e.path().extension() == ".deb") deb = e.path().string();
  }
  ASSERT_FALSE(deb.empty()) << pack.out;

  ProgramRun list = RunProgram(dpkgDeb, {"-c", deb}, {}, "");
  ASSERT_EQ(list.status, 0) << list.out;
  for (const char* file : kInstalledFiles) {
    EXPECT_NE(list.out.find(" ./usr/" + std::string(file)), std::string::npos) << file;
  }

  // Unpacked into a root of its own, the programs run from there.
  BuildTreeDir root("deb-root");
  ProgramRun x = RunProgram(dpkgDeb, {"-x", deb, root.path()}, {}, "");
  ASSERT_EQ(x.status, 0) << x.out;
  const std::string unit =
      TempWorkingDir::ReadFile(root.path() + "/usr/lib/systemd/system/tapeengine.service");
  EXPECT_NE(unit.find("ExecStart=/usr/bin/tapeengine run\n"), std::string::npos) << unit;
  RunInstalled(root.path() + "/usr/bin");

  // Installed and removed by dpkg in a root and a database of their own: nothing stays.
  BuildTreeDir inst("deb-inst");
  const std::string admin = inst.path() + "/admin", target = inst.path() + "/root";
  fs::create_directories(admin + "/info");
  fs::create_directories(admin + "/updates");
  fs::create_directories(target);
  { std::ofstream(admin + "/status"); }
  const std::vector<std::string> where = {"--admindir=" + admin, "--instdir=" + target,
                                          "--force-depends", "--force-not-root",
                                          "--force-script-chrootless"};
  std::vector<std::string> install = where;
  install.insert(install.end(), {"-i", deb});
  ProgramRun in = RunProgram(dpkg, install, {}, "", "", std::chrono::seconds(120));
  ASSERT_EQ(in.status, 0) << in.out;
  EXPECT_TRUE(fs::exists(target + "/usr/bin/morvane"));
  std::vector<std::string> purge = where;
  purge.insert(purge.end(), {"--purge", "tape-raid-toolkit"});
  ProgramRun rm = RunProgram(dpkg, purge, {}, "", "", std::chrono::seconds(120));
  ASSERT_EQ(rm.status, 0) << rm.out;
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    if (!e.is_directory()) left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
