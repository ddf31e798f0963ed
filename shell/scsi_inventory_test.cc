/*
 * Builds small directory trees shaped like sysfs, prints the SCSI table from them and compares the
 * console text with the expected rows, blanks included. A case lists its units; they are written
 * below a temporary directory, the table is printed from that root, and the expected text is put
 * together from the rows. The last two tests use a missing root and the real system, where only
 * the frame of the table can be foretold.
 */
#include "shell/scsi_inventory.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kHeader = "Board  Bus  ScsiID  LUN  DeviceType  Claimed InquiryData\n";
const std::string kRule = std::string(76, '-') + "\n";

// Standard inquiry data of 36 bytes: type, then vendor, product and revision blank padded.
std::string Inquiry(int type, std::string vendor, std::string product, std::string rev) {
  // `resize` pads short texts with blanks and cuts long ones, so the fields keep their offsets:
  // vendor at 8, product at 16, revision at 32.
  vendor.resize(8, ' ');
  product.resize(16, ' ');
  rev.resize(4, ' ');
  std::string data(8, '\0');
  data[0] = static_cast<char>(type);
  return data + vendor + product + rev;
}

// One unit of a fixture tree under bus/scsi/devices.
struct Unit {
  // The four numbers appear in the table as Board, Bus, ScsiID and LUN.
  std::string name;     // "H:C:T:L"
  std::string inquiry;  // the raw `inquiry` attribute; empty: none
  bool claimed = false;
  // Text attributes written when set (type, vendor, model, rev).
  std::vector<std::pair<std::string, std::string>> text = {};
  bool unreadable = false;  // `inquiry` is a directory and there are no text attributes
};

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

void MakeTree(const fs::path& root, const std::vector<Unit>& units) {
  const fs::path devices = root / "bus/scsi/devices";
  fs::create_directories(devices);
  fs::create_directories(root / "bus/scsi/drivers/st");
  for (const Unit& u : units) {
    // sysfs lists hosts and targets beside the units; they are not units.
    const fs::path dir = devices / u.name;
    fs::create_directories(dir);
    // A directory in place of the file makes reading the attribute fail, whatever rights the test
    // runs with.
    if (u.unreadable) fs::create_directories(dir / "inquiry");
    if (!u.inquiry.empty()) WriteFile(dir / "inquiry", u.inquiry);
    for (const auto& [name, value] : u.text) WriteFile(dir / name, value + "\n");
    // The `driver` link is what makes a unit show as claimed; without it the row has N.
    if (u.claimed) fs::create_directory_symlink(root / "bus/scsi/drivers/st", dir / "driver");
  }
  // Added to each tree, so even the case without units shows that these names give no row.
  fs::create_directories(devices / "host0");
  fs::create_directories(devices / "target0:0:4");
}

std::string Table(const std::vector<std::string>& rows) {
  std::string t = kHeader + kRule;
  for (const std::string& r : rows) t += r + "\n";
  return t + kRule;
}

std::string Print(const fs::path& root) {
  testing::internal::CaptureStdout();
  PrintScsiTable(root.string());
  return testing::internal::GetCapturedStdout();
}

struct Case {
  const char* name;
  std::vector<Unit> units;
  std::vector<std::string> rows;
};

TEST(ScsiInventoryTest, TablesOfFixtureTrees) {
  const std::string tape = Inquiry(1, "HALVTEC", "LTO-9 DRIVE", "H9A1");
  // Rows are compared with their trailing blanks. Type 17 is 0x11, so its low four bits give 1.
  // Units listed out of order must come out sorted as numbers, with target 9 before 10, which a
  // sort by text would reverse. Strings with embedded NULs need their length given, such as 15 for
  // 8 leading bytes and 7 of text, or they would end at the first NUL.
  const Case cases[] = {
      {"no SCSI devices", {}, {}},
      {"an adapter on host 1 only",
       {{"1:0:2:0", Inquiry(0, "ACME", "DISK", "1.0"), true}},
       {"1      0    2       0    0           Y       ACME    DISK            1.0 "}},
      {"a claimed tape drive at target 4 LUN 0",
       {{"0:0:4:0", tape, true}},
       {"0      0    4       0    1           Y       HALVTEC LTO-9 DRIVE     H9A1"}},
      {"a changer, unclaimed",
       {{"0:0:5:0", Inquiry(8, "HALVTEC", "AUTOLOADER", "0100"), false}},
       {"0      0    5       0    8           N       HALVTEC AUTOLOADER      0100"}},
      {"a type of 17 is shown by its low four bits",
       {{"0:0:6:0", Inquiry(17, "V", "P", "R"), true}},
       {"0      0    6       0    1           Y       V       P               R   "}},
      {"two LUNs on one target, in LUN order",
       {{"2:1:3:1", Inquiry(8, "V", "CHANGER", "1"), true}, {"2:1:3:0", tape, true}},
       {"2      1    3       0    1           Y       HALVTEC LTO-9 DRIVE     H9A1",
        "2      1    3       1    8           Y       V       CHANGER         1   "}},
      {"units in port, bus, target, LUN order, numerically",
       {{"3:0:10:0", tape, false}, {"3:0:9:0", tape, false}, {"0:1:0:0", tape, false},
        {"0:0:12:0", tape, false}},
       {"0      0    12      0    1           N       HALVTEC LTO-9 DRIVE     H9A1",
        "0      1    0       0    1           N       HALVTEC LTO-9 DRIVE     H9A1",
        "3      0    9       0    1           N       HALVTEC LTO-9 DRIVE     H9A1",
        "3      0    10      0    1           N       HALVTEC LTO-9 DRIVE     H9A1"}},
      {"identification stops at a NUL",
       {{"0:0:1:0", std::string("\x01\0\0\0\0\0\0\0ABC\0DEF", 15), true}},
       {"0      0    1       0    1           Y       ABC"}},
      {"identification without a NUL ends with the data",
       {{"0:0:1:0", std::string("\x01\0\0\0\0\0\0\0XYZW", 12), true}},
       {"0      0    1       0    1           Y       XYZW"}},
      {"vendor specific bytes after byte 36 are not shown",
       {{"0:0:1:0", tape + std::string("\x7f\x01zz", 4), true}},
       {"0      0    1       0    1           Y       HALVTEC LTO-9 DRIVE     H9A1"}},
      {"without `inquiry`, from type, vendor, model and rev",
       {{"0:0:2:0", "", true, {{"type", "1"}, {"vendor", "QUANT"}, {"model", "DLT"}, {"rev", "V4"}}}},
       {"0      0    2       0    1           Y       QUANT   DLT             V4  "}},
      {"hosts above 7 are left out", {{"8:0:0:0", tape, true}, {"12:0:0:0", tape, true}}, {}},
      {"a unit whose attributes cannot be read is skipped",
       {{"0:0:1:0", "", true, {}, true}, {"0:0:2:0", tape, true}},
       {"0      0    2       0    1           Y       HALVTEC LTO-9 DRIVE     H9A1"}},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that units of an earlier case cannot show up in the table.
    TempWorkingDir dir;
    MakeTree(dir.path() / "sys", c.units);
    EXPECT_EQ(Print(dir.path() / "sys"), Table(c.rows)) << c.name;
  }
}

TEST(ScsiInventoryTest, NoSysfsAtAllIsHeaderAndTwoRules) {
  TempWorkingDir dir;
  // A root that does not exist must look the same as a system without units.
  EXPECT_EQ(Print(dir.path() / "missing"), Table({}));
}

TEST(ScsiInventoryTest, TheRealSysfsRunsWithoutError) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(ListScsiDevices(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The rows depend on the machine, so only the heading and the closing rule are compared. The
  // size check stops the test first if the output is too short, since the subtraction below would
  // then wrap around. It also counts two rules, so one rule cannot pass for both.
  ASSERT_GE(out.size(), kHeader.size() + 2 * kRule.size());
  EXPECT_EQ(out.substr(0, kHeader.size() + kRule.size()), kHeader + kRule);
  EXPECT_EQ(out.substr(out.size() - kRule.size()), kRule);
}

}  // namespace
