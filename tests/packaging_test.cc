// The toolkit as installed: `cmake --install` into a prefix under the build tree, the programs
// run from there against an engine started from there; the manuals render without warnings and
// describe every option the programs list; the service units verify; the Debian packages hold
// everything, declare every library they load, pass lintian, install into a root of their own
// and run, and the system service runs as its own user (as root). A tool that is missing here
// skips its test, saying which.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/other_user.h"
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
  explicit InstalledEngine(std::string bin, const std::vector<std::string>& env = {})
      : bin_(std::move(bin)) {
    char pattern[] = "/tmp/tei-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    home_ = pattern;
    env_ = {"TAPEENGINE_HOME=" + home_, "TRT_SHM_NAMESPACE=tei" + std::to_string(::getpid())};
    env_.insert(env_.end(), env.begin(), env.end());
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

const std::string kLib = TRT_INSTALL_LIBDIR;  // lib/<multiarch>

// Each installed file, and the package that holds it.
struct InstalledFile {
  std::string path;  // below the prefix
  const char* package;
};
const InstalledFile kInstalledFiles[] = {
    {"bin/morvane", "tape-raid-toolkit"},
    {"bin/pellicor", "tape-raid-toolkit"},
    {"bin/tapeengine", "tape-raid-toolkit"},
    {"bin/tapeengine-rmt", "tape-raid-toolkit"},
    {kLib + "/liboxl.so.1", "liboxl1"},
    {kLib + "/liboxl.so.1.0.0", "liboxl1"},
    {kLib + "/libostrane.so.1", "libostrane1"},
    {kLib + "/libostrane.so.1.0.0", "libostrane1"},
    {kLib + "/liboxl.so", "tape-raid-toolkit-dev"},
    {kLib + "/libostrane.so", "tape-raid-toolkit-dev"},
    {"include/tapeservice/oxl.h", "tape-raid-toolkit-dev"},
    {"include/raidsetup/ostrane.h", "tape-raid-toolkit-dev"},
    {"share/man/man1/morvane.1.gz", "tape-raid-toolkit"},
    {"share/man/man1/pellicor.1.gz", "tape-raid-toolkit"},
    {"share/man/man8/tapeengine.8.gz", "tape-raid-toolkit"},
    {"share/man/man8/tapeengine-rmt.8.gz", "tape-raid-toolkit"},
    {"share/man/man5/tapeengine.5.gz", "tape-raid-toolkit"},
    {"lib/systemd/system/tapeengine.service", "tape-raid-toolkit"},
    {"lib/systemd/user/tapeengine.service", "tape-raid-toolkit"},
    {"lib/sysusers.d/tapeengine.conf", "tape-raid-toolkit"},
};
const char* const kPackages[] = {"tape-raid-toolkit", "liboxl1", "libostrane1",
                                 "tape-raid-toolkit-dev"};

// Installs the build into a fresh prefix; the prefix.
void Install(const std::string& prefix) {
  ProgramRun r = RunProgram(TRT_CMAKE_COMMAND, {"--install", BuildDir(), "--prefix", prefix}, {},
                            "", "", std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.out;
}

// The usage text and the quick test of installed programs, against an engine of the same
// installation; the libraries they load are the installed ones (found through `env`, where
// the programs carry no path to them).
void RunInstalled(const std::string& bin, const std::vector<std::string>& env = {}) {
  ProgramRun help = RunProgram(bin + "/tapeengine", {"--help"}, {}, "");
  EXPECT_EQ(help.status, 0) << help.out;
  EXPECT_NE(help.out.find("usage: tapeengine"), std::string::npos) << help.out;

  TempWorkingDir work;
  InstalledEngine engine(bin, env);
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
  for (const InstalledFile& file : kInstalledFiles) {
    EXPECT_TRUE(fs::exists(prefix.path() + "/" + file.path)) << file.path;
  }
  // The plain names are links to the versioned files the tools ask for.
  for (const char* lib : {"liboxl.so", "libostrane.so"}) {
    const fs::path link = prefix.path() + "/" + kLib + "/" + lib;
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
    EXPECT_NE(text.find("ExecStart=" + prefix.path() + "/bin/tapeengine run"), std::string::npos)
        << text;
    EXPECT_NE(text.find("ExecStop=" + prefix.path() + "/bin/tapeengine stop\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos) << text;
  }
  // The system's runs as its own user, for the tape group; the user's as that user.
  const std::string systemText = TempWorkingDir::ReadFile(system);
  for (const char* line : {"\nUser=tapeengine\n", "\nGroup=tape\n", " run --client-group tape\n",
                           "\nStateDirectoryMode=0710\n"}) {
    EXPECT_NE(systemText.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(TempWorkingDir::ReadFile(user).find("User="), std::string::npos);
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

// dpkg runs ldconfig and start-stop-daemon from the system's directories, which a user's PATH
// need not name (Debian gives a user's PATH neither /usr/sbin nor /sbin): they are added.
std::string SystemPath() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (const char* d : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
    if ((":" + dirs + ":").find(std::string(":") + d + ":") == std::string::npos) {
      dirs += std::string(":") + d;
    }
  }
  return "PATH=" + dirs;
}

// The libraries an ELF file loads (its NEEDED entries); none for a file that is no ELF.
std::vector<std::string> Needed(const std::string& readelf, const std::string& file) {
  ProgramRun r = RunProgram(readelf, {"-d", file}, {"LC_ALL=C"}, "");
  std::vector<std::string> libs;
  const std::string mark = "Shared library: [";
  for (size_t at = 0; (at = r.out.find(mark, at)) != std::string::npos;) {
    at += mark.size();
    libs.push_back(r.out.substr(at, r.out.find(']', at) - at));
  }
  return libs;
}

// The package of this system that holds the library `soname`, "" when none does.
std::string SystemPackageOf(const std::string& dpkgQuery, const std::string& soname) {
  // In the multiarch directory of the build's libraries, not another architecture's.
  const std::string multiarch = kLib.substr(kLib.find('/') + 1);
  ProgramRun r = RunProgram(dpkgQuery, {"-S", "*/" + multiarch + "/" + soname}, {"LC_ALL=C"}, "");
  if (r.status != 0) return "";
  const std::string name = r.out.substr(0, r.out.find_first_of(":,\n"));
  return name;
}

// The package names a Depends field lists (alternatives included), without their versions.
std::set<std::string> DependedOn(const std::string& field) {
  std::set<std::string> names;
  size_t at = 0;
  while (at < field.size()) {
    while (at < field.size() && (field[at] == ' ' || field[at] == ',' || field[at] == '|')) ++at;
    size_t end = at;
    while (end < field.size() && field[end] != ' ' && field[end] != ',' && field[end] != '|' &&
           field[end] != '(' && field[end] != '\n') {
      ++end;
    }
    if (end > at) names.insert(field.substr(at, end - at));
    at = field.find_first_of(",|", end);
    if (at == std::string::npos) break;
  }
  return names;
}

// A value of a unit file's [Service] section ("" when it has none).
std::string UnitValue(const std::string& unit, const std::string& key) {
  const size_t at = unit.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size() + 2;
  return unit.substr(begin, unit.find('\n', begin) - begin);
}

// A directory under /tmp that every user may search (a daemon's socket path must be short, and
// the service's user must reach the programs), removed at the end.
class SearchableTempDir {
 public:
  explicit SearchableTempDir(const char* what) {
    std::string pattern = std::string("/tmp/") + what + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
  ~SearchableTempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What systemd does with the installed system unit, done by hand (no service manager runs
// here): its StateDirectory made with its mode for its User and Group, and the daemon started
// with the unit's arguments as that user, `start` in place of `run` so that it goes to the
// background. The daemon runs as that user, and a member of the group backs up through it.
void RunServiceAsItsUser(const std::string& root, const std::string& unit) {
  const std::string user = UnitValue(unit, "User"), groupName = UnitValue(unit, "Group");
  ASSERT_FALSE(user.empty()) << unit;
  ASSERT_FALSE(groupName.empty()) << unit;
  // The user the package made, from the root's account files.
  const std::string passwd = TempWorkingDir::ReadFile(root + "/etc/passwd");
  const size_t line = passwd.find(user + ":x:");
  ASSERT_NE(line, std::string::npos) << "the package made no user " << user << ":\n" << passwd;
  const uid_t uid = static_cast<uid_t>(std::stoul(passwd.substr(line + user.size() + 3)));
  ASSERT_NE(uid, 0u);
  const group* g = ::getgrnam(groupName.c_str());
  if (g == nullptr) GTEST_SKIP() << "this system has no group " << groupName;
  const gid_t gid = g->gr_gid;

  SearchableTempDir state("tes");
  const std::string home = state.path() + "/tapeengine";
  const mode_t mode =
      static_cast<mode_t>(std::stoul(UnitValue(unit, "StateDirectoryMode"), nullptr, 8));
  ASSERT_EQ(::mkdir(home.c_str(), mode), 0);
  ASSERT_EQ(::chmod(home.c_str(), mode), 0);
  ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
  const std::string exec = UnitValue(unit, "ExecStart");
  ASSERT_EQ(exec.rfind("/usr/bin/tapeengine run", 0), 0u) << exec;
  std::vector<std::string> args = {"start"};
  for (size_t at = exec.find(" run") + 4; at < exec.size();) {
    while (at < exec.size() && exec[at] == ' ') ++at;
    const size_t end = std::min(exec.find(' ', at), exec.size());
    if (end > at) args.push_back(exec.substr(at, end - at));
    at = end;
  }
  const std::vector<std::string> env = {"TAPEENGINE_HOME=" + home,
                                        "TRT_SHM_NAMESPACE=tes" + std::to_string(::getpid())};
  const other_user::Credentials service{uid, gid, {}};
  ProgramRun start =
      other_user::RunProgramAs(service, root + "/usr/bin/tapeengine", args, env, state.path());
  if (std::string why = other_user::WhyNotRun(start, service); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(start.status, 0) << start.out;
  const std::string pidText = TempWorkingDir::ReadFile(home + "/tapeengine.pid");
  const std::string status =
      TempWorkingDir::ReadFile("/proc/" + pidText.substr(0, pidText.find('\n')) + "/status");
  const std::string ids = std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                          std::to_string(uid) + "\t" + std::to_string(uid) + "\n";
  EXPECT_NE(status.find("\nUid:\t" + ids), std::string::npos) << status;
  const std::string gids = std::to_string(gid) + "\t" + std::to_string(gid) + "\t" +
                           std::to_string(gid) + "\t" + std::to_string(gid) + "\n";
  EXPECT_NE(status.find("\nGid:\t" + gids), std::string::npos) << status;

  // A member of the group backs up and restores through it.
  const other_user::Credentials member{64103, 64103, {gid}};
  const std::string work = state.path() + "/member";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  ASSERT_EQ(::chown(work.c_str(), member.uid, member.gid), 0);
  std::vector<std::string> memberEnv = env;
  memberEnv.push_back("LD_LIBRARY_PATH=" + root + "/usr/" + kLib);
  ProgramRun backup = other_user::RunProgramAs(member, root + "/usr/bin/morvane",
                                               {"-b1", "-r1", "-n1", "-c50", "-g0"}, memberEnv,
                                               work, std::chrono::seconds(120));
  EXPECT_EQ(backup.status, 0) << backup.out;
  EXPECT_NE(backup.out.find("RESTORE Report :-"), std::string::npos) << backup.out;
  // Root stops it, as the unit's ExecStop does.
  ProgramRun stop = RunProgram(root + "/usr/bin/tapeengine", {"stop"}, env, "");
  EXPECT_EQ(stop.status, 0) << stop.out;
}

// The packages from `cpack -G DEB` in the build: what each holds, a dependency for every
// library each binary loads (from dpkg-shlibdeps, with versions), lintian without errors;
// installed by dpkg into a root and a database of their own (also as a user who is not root)
// the programs run from there, the system unit verifies, and as root the service runs as the
// user the package made; purged, nothing of theirs stays.
TEST(PackagingTest, DebianPackagesDeclareWhatTheyLoadPassLintianAndInstall) {
  REQUIRE_TOOL(dpkgDeb, "dpkg-deb");
  REQUIRE_TOOL(dpkgQuery, "dpkg-query");
  REQUIRE_TOOL(readelf, "readelf");
  REQUIRE_TOOL(shlibdeps, "dpkg-shlibdeps");
  BuildTreeDir out("deb-test");
  ProgramRun pack =
      RunProgram(TRT_CPACK_COMMAND,
                 {"-G", "DEB", "--config", BuildDir() + "/CPackConfig.cmake", "-B", out.path()}, {},
                 BuildDir(), "", std::chrono::seconds(300));
  ASSERT_EQ(pack.status, 0) << pack.out;
  std::map<std::string, std::string> debs;  // package -> file
  for (const auto& e : fs::directory_iterator(out.path())) {
    if (e.path().extension() != ".deb") continue;
    ProgramRun name = RunProgram(dpkgDeb, {"-f", e.path().string(), "Package"}, {}, "");
    debs[name.out.substr(0, name.out.find('\n'))] = e.path().string();
  }
  for (const char* p : kPackages) ASSERT_EQ(debs.count(p), 1u) << p << "\n" << pack.out;
  ASSERT_EQ(debs.size(), std::size(kPackages)) << pack.out;

  std::map<std::string, std::string> lists;
  for (const auto& [package, deb] : debs) {
    ProgramRun list = RunProgram(dpkgDeb, {"-c", deb}, {}, "");
    ASSERT_EQ(list.status, 0) << list.out;
    lists[package] = list.out;
    for (const char* doc : {"copyright", "changelog.gz"}) {
      EXPECT_NE(list.out.find(" ./usr/share/doc/" + package + "/" + doc + "\n"), std::string::npos)
          << package << " " << doc;
    }
  }
  for (const InstalledFile& file : kInstalledFiles) {
    EXPECT_NE(lists[file.package].find(" ./usr/" + file.path), std::string::npos)
        << file.package << " " << file.path;
  }

  // Every library a binary loads is declared: its package (ours or the system's) is a
  // dependency of the package that holds the binary, and the system's come with versions.
  BuildTreeDir unpacked("deb-unpacked");
  for (const auto& [package, deb] : debs) {
    ASSERT_EQ(RunProgram(dpkgDeb, {"-x", deb, unpacked.path() + "/" + package}, {}, "").status, 0);
  }
  for (const auto& [package, deb] : debs) {
    ProgramRun depends = RunProgram(dpkgDeb, {"-f", deb, "Depends"}, {}, "");
    const std::set<std::string> declared = DependedOn(depends.out);
    for (const auto& e : fs::recursive_directory_iterator(unpacked.path() + "/" + package)) {
      if (!e.is_regular_file()) continue;
      for (const std::string& soname : Needed(readelf, e.path().string())) {
        std::string owner;
        for (const auto& [ours, list] : lists) {
          if (list.find("/" + soname + " ") != std::string::npos ||
              list.find("/" + soname + "\n") != std::string::npos) {
            owner = ours;
          }
        }
        if (owner.empty()) owner = SystemPackageOf(dpkgQuery, soname);
        EXPECT_FALSE(owner.empty())
            << e.path() << " loads " << soname << ", which no package holds";
        if (owner.empty() || owner == package) continue;
        EXPECT_EQ(declared.count(owner), 1u)
            << package << ": " << e.path().filename() << " loads " << soname << " of " << owner
            << ", which Depends does not name: " << depends.out;
      }
    }
  }
  const std::string toolsDepends =
      RunProgram(dpkgDeb, {"-f", debs["tape-raid-toolkit"], "Depends"}, {}, "").out;
  for (const char* versioned : {"libisal2 (>= ", "libzstd1 (>= ", "liboxl1 (>= ", "libc6 (>= "}) {
    EXPECT_NE(toolsDepends.find(versioned), std::string::npos) << toolsDepends;
  }

  // Debian's package checker finds no error (its warnings are printed).
  if (const std::string lintian = OnPath("lintian"); lintian.empty()) {
    std::printf("lintian is not installed: the packages were not checked by it\n");
  } else {
    std::string line = Quote(lintian) + " --tag-display-limit 0";
    for (const auto& [package, deb] : debs) line += " " + Quote(deb);
    ProgramRun lint = Shell(line + " 2>&1", {"LC_ALL=C.UTF-8"}, std::chrono::seconds(300));
    std::printf("lintian:\n%s", lint.out.c_str());
    EXPECT_EQ(lint.out.find("\nE: "), std::string::npos) << lint.out;
    EXPECT_NE(lint.out.rfind("E: ", 0), 0u) << lint.out;
  }

  // Installed and removed by dpkg in a root and a database of their own. The root is searchable
  // by everyone, so that the service's user reaches the programs.
  REQUIRE_TOOL(dpkg, "dpkg");
  SearchableTempDir inst("deb-inst");
  const std::string admin = inst.path() + "/admin", target = inst.path() + "/root";
  fs::create_directories(admin + "/info");
  fs::create_directories(admin + "/updates");
  fs::create_directories(target + "/etc");  // a root's account files go there
  ::chmod(target.c_str(), 0755);
  { std::ofstream(admin + "/status"); }
  const std::vector<std::string> where = {"--admindir=" + admin, "--instdir=" + target,
                                          "--force-depends", "--force-not-root",
                                          "--force-script-chrootless"};
  const std::vector<std::string> dpkgEnv = {SystemPath()};
  std::vector<std::string> install = where;
  install.push_back("-i");
  for (const auto& [package, deb] : debs) install.push_back(deb);
  ProgramRun in = RunProgram(dpkg, install, dpkgEnv, "", "", std::chrono::seconds(120));
  if (in.status != 0 && in.out.find("not found in PATH") != std::string::npos) {
    GTEST_SKIP() << "dpkg cannot find the programs it needs, also with the system's "
                    "directories on PATH:\n"
                 << in.out;
  }
  ASSERT_EQ(in.status, 0) << in.out;
  for (const InstalledFile& file : kInstalledFiles) {
    EXPECT_TRUE(fs::exists(target + "/usr/" + file.path)) << file.path;
  }
  const std::string unit =
      TempWorkingDir::ReadFile(target + "/usr/lib/systemd/system/tapeengine.service");
  EXPECT_NE(unit.find("ExecStart=/usr/bin/tapeengine run"), std::string::npos) << unit;
  // The programs carry no path to the libraries: installed, the system's directory holds them.
  RunInstalled(target + "/usr/bin", {"LD_LIBRARY_PATH=" + target + "/usr/" + kLib});

  // The system unit verifies, the packaged program in the place of /usr/bin's.
  if (const std::string analyze = OnPath("systemd-analyze"); !analyze.empty()) {
    std::string verified = unit;
    for (size_t at; (at = verified.find("=/usr/bin/tapeengine")) != std::string::npos;) {
      verified.replace(at + 1, 19, target + "/usr/bin/tapeengine");
    }
    const std::string copy = inst.path() + "/tapeengine.service";
    std::ofstream(copy) << verified;
    ProgramRun r = Shell(Quote(analyze) + " verify " + Quote(copy) + " 2>&1",
                         {"MANPATH=" + target + "/usr/share/man"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "") << r.out;
  }
  // The postinst made the service's user in the root's account files.
  if (!OnPath("systemd-sysusers").empty() || fs::exists("/usr/bin/systemd-sysusers")) {
    EXPECT_NE(TempWorkingDir::ReadFile(target + "/etc/passwd").find("tapeengine:x:"),
              std::string::npos);
    if (::geteuid() == 0) {
      RunServiceAsItsUser(target, unit);
    } else {
      std::printf("not root: the service was not run as its own user\n");
    }
  }

  std::vector<std::string> purge = where;
  purge.push_back("--purge");
  for (const char* p : kPackages) purge.push_back(p);
  ProgramRun rm = RunProgram(dpkg, purge, dpkgEnv, "", "", std::chrono::seconds(120));
  ASSERT_EQ(rm.status, 0) << rm.out;
  // The user's account stays, as on a system.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    if (!e.is_directory() && e.path().string().rfind(target + "/etc/", 0) != 0) {
      left.push_back(e.path().string());
    }
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
