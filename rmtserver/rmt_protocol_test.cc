// The remote tape protocol against the server alone (over the scripted fake tape service):
// malformed and misplaced requests each answer E<errno> or end the service cleanly; none
// hangs or crashes. Also the forms of open flags.
#include "rmtserver/rmt_protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "rmtserver/rmt_testing.h"
#include "tests/fakes/fake_oxl.h"

namespace rmtserver {
namespace {

// Drives the flag parser directly and the server through whole conversations. Serve puts a
// complete request stream in a memory file, lets a new TapeDrive and RmtServer consume it, and
// splits the output into the replies that the tables compare. The fake tape service is one shared
// object, so it is reset before each row that uses it, and forced results are set after that
// reset. Write data has no separator after it, so the reply to a following request shows whether
// the server kept its place in the stream.
TEST(OpenFlagsTest, NumbersNamesAndBoth) {
  struct Case {
    const char* text;
    bool ok;
    int flags;
  };
  const Case kCases[] = {
      {"0", true, O_RDONLY},
      {"1", true, O_WRONLY},
      {"577", true, 577},
      {"O_RDONLY", true, O_RDONLY},
      {"WRONLY|CREAT", true, O_WRONLY | O_CREAT},
      {"O_RDWR | O_CREAT|O_TRUNC", true, O_RDWR | O_CREAT | O_TRUNC},
      {"65 O_WRONLY|O_CREAT", true, O_WRONLY | O_CREAT},  // what tar sends
      {"1 O_RDONLY", true, O_RDONLY},                     // the symbolic form counts
      {"", false, 0},
      {"-1", false, 0},
      {"O_BOGUS", false, 0},
      {"RDONLY|", false, 0},
      {"12x", false, 0},
      {"x O_RDONLY", false, 0},
  };
  for (const Case& c : kCases) {
    // -1 is no expected value, so a parser that returns true without storing the flags fails the
    // comparison below.
    int flags = -1;
    EXPECT_EQ(ParseOpenFlags(c.text, &flags), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(flags, c.flags) << c.text;
    }
  }
}

// Runs the server on `input` and gives back its replies, one a string: "A<n>" or "E<errno>"
// (the text of an error reply is checked to be one non-empty line, then left out).
struct Served {
  // Run returns 0, 1 or 2, so -1 means that it never finished.
  int exit = -1;
  std::vector<std::string> replies;
  // Kept beside the split replies because those leave out the error texts, which one test searches
  // and others print on a mismatch.
  std::string raw;
};

// The inputs must draw only answers without data: bytes after an "A<n>" line would be split here
// as if they were further replies.
Served Serve(const std::string& input, const std::string& stateDir) {
  // A memory file takes the whole input up front, even the row with over 4 MiB of data, where a
  // pipe would block with nobody reading yet. Its end is the end of input for the server.
  int in = ::memfd_create("rmt-in", 0);
  int out = ::memfd_create("rmt-out", 0);
  EXPECT_EQ(::write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::lseek(in, 0, SEEK_SET);
  Served s;
  {
    // The inner scope destroys the server and then the drive before the output is read and the
    // descriptors are closed, so the calls recorded by the fake include the teardown.
    TapeDrive drive(stateDir);
    RmtServer server(in, out, &drive);
    s.exit = server.Run();
  }
  ::lseek(out, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out, buf, sizeof buf)) > 0) s.raw.append(buf, static_cast<size_t>(n));
  ::close(in);
  ::close(out);
  size_t at = 0;
  while (at < s.raw.size()) {
    size_t nl = s.raw.find('\n', at);
    if (nl == std::string::npos) {
      s.replies.push_back("unterminated:" + s.raw.substr(at));
      break;
    }
    std::string line = s.raw.substr(at, nl - at);
    at = nl + 1;
    s.replies.push_back(line);
    // An error takes two lines: "A0\nE22\ntext\n" gives "A0" and "E22", and `at` moves past the
    // text. An empty line is harmless here, since line[0] is then the terminating null.
    if (line[0] == 'E') {
      size_t end = s.raw.find('\n', at);
      // A missing or empty text adds an entry that no table expects, so the comparison of replies
      // fails.
      if (end == std::string::npos || end == at) {
        s.replies.push_back("error without its text");
        break;
      }
      at = end + 1;
    }
  }
  return s;
}

class RmtProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes::FakeOxl::Get().Reset(); }
  testing::TempDir dir_;
};

TEST_F(RmtProtocolTest, EveryBadOrMisplacedRequestAnswersAnErrnoOrEndsCleanly) {
  // An open request is two lines, the device after the letter O and then the flags. Its answer is
  // the leading A0 in the rows built on these strings.
  const std::string open = "ORGROUP0\n0\n";
  const std::string openW = "ORGROUP0\n1 O_WRONLY\n";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> replies;
    int exit;
  };
  // On Linux 2 is ENOENT, 9 EBADF, 22 EINVAL and 29 ESPIPE. A refused write must still consume its
  // data: 4194305 is 4 MiB + 1, and the A0 after its E22 answers the C behind those bytes. With
  // "Wabc" the length of the data is unknown, so the next request cannot be found and the exit is
  // 1. A bad read count costs only its own line, hence two E22 and exit 0.
  const std::vector<Case> kCases = {
      {"nothing at all", "", {}, 0},
      {"a bad command letter", "X\nQ what\n", {"E22", "E22"}, 0},
      {"a bad letter, then the input ends inside its line", "Xabc", {}, 1},
      {"read before open", "R10\n", {"E9"}, 0},
      {"write before open: the data is passed over", "W5\nhelloC\n", {"E9", "E9"}, 0},
      {"status before open", "S\nsF", {"E9", "E9"}, 0},
      {"operation before open", "I6\n1\n", {"E9"}, 0},
      {"seek before open", "L0\n0\n", {"E9"}, 0},
      {"close before open", "C\n", {"E9"}, 0},
      {"an unknown device", "O/dev/st0\n0\n", {"E2"}, 0},
      {"open flags that are no flags", "ORGROUP0\nBOGUS\n", {"E22"}, 0},
      {"a read larger than the limit", open + "R99999999\n", {"A0", "E22"}, 0},
      {"a read count that is no number", open + "R1x\nR-1\n", {"A0", "E22", "E22"}, 0},
      {"a read of zero bytes", open + "R0\n", {"A0", "A0"}, 0},
      {"a write of zero bytes", openW + "W0\n", {"A0", "A0"}, 0},
      {"a write larger than the limit: its data passed over",
       openW + "W4194305\n" + std::string(4194305, 'x') + "C\n",
       {"A0", "E22", "A0"},
       0},
      {"a write on a device open for reading", open + "W3\nabcC\n", {"A0", "E9", "A0"}, 0},
      {"a write count that is no number ends the service", openW + "Wabc\nabc", {"A0", "E22"}, 1},
      {"a seek that stays", open + "L0\n0\nL1\n0\nLSEEK_CUR\n0\n", {"A0", "A0", "A0", "A0"}, 0},
      {"a seek that moves", open + "L0\n512\nL2\n0\n", {"A0", "E29", "E29"}, 0},
      {"an unknown tape operation", open + "I99\n1\n", {"A0", "E22"}, 0},
      {"a negative count", open + "I1\n-1\n", {"A0", "E22"}, 0},
      // 2^32 + 6 would be a rewind if cut down to an int.
      {"an operation number beyond an int",
       open + "I4294967302\n1\ni4294967297\n1\n",
       {"A0", "E22", "E22"},
       0},
      {"a count beyond an int", open + "I8\n2147483648\n", {"A0", "E22"}, 0},
      {"an unknown extended operation", open + "i9\n1\n", {"A0", "E22"}, 0},
      {"an unknown status field", open + "sZ", {"A0", "E22"}, 0},
      {"a status field", open + "sF", {"A0", "A0"}, 0},
      {"end of input inside open", "ORGROUP0\n", {}, 1},
      {"end of input inside a write's data", openW + "W100\nabc", {"A0"}, 1},
      {"end of input inside a count", open + "R10", {"A0"}, 1},
      {"end of input inside an operation", open + "I6\n", {"A0"}, 1},
      {"end of input after the status field letter", open + "s", {"A0"}, 1},
      {"a line longer than any request",
       "O" + std::string(kMaxLine + 10, 'a') + "\n0\n",
       {"E22"},
       1},
  };
  for (const Case& c : kCases) {
    // SetUp runs once for the whole table, so each row needs its own reset.
    fakes::FakeOxl::Get().Reset();
    Served s = Serve(c.input, dir_.path());
    EXPECT_EQ(s.replies, c.replies) << c.name << "\n" << s.raw;
    EXPECT_EQ(s.exit, c.exit) << c.name;
  }
}

TEST_F(RmtProtocolTest, AClosedClientLeavesTheDeviceClosedAndTheGroupReleased) {
  Served s = Serve("ORGROUP0\n0\n", dir_.path());
  EXPECT_EQ(s.replies, (std::vector<std::string>{"A0"}));
  std::vector<std::string> calls = fakes::FakeOxl::Get().Calls();
  // Guards the indexing below, where size() - 3 would wrap round on a shorter list.
  ASSERT_GE(calls.size(), 3u);
  // The input has no close request, so these calls come from the end of the service. The order
  // matters: tape first, then group, and the handle last.
  EXPECT_EQ(calls[calls.size() - 3], "OXLDisconnectTape");
  EXPECT_EQ(calls[calls.size() - 2], "OXLReleaseGroup");
  EXPECT_EQ(calls.back(), "OXLCloseHandle");
}

// An open while a device is open closes it first: a file whose end failed to reach the tape
// answers that failure (to the open, or to the close), never a success.
TEST_F(RmtProtocolTest, AFileWhoseEndFailsIsAnErrorWhenItIsClosedByTheNextOpen) {
  // The write is answered A5 while its record is still buffered, so a failure to reach the tape
  // can only show in a later reply.
  const std::string write = "ORGROUP0\n1\nW5\nhello";  // the record waits in its block
  struct Case {
    const char* name;
    std::string then;
    std::vector<std::string> replies;
  };
  // In the first row the E5 (EIO) answers the second open, and the E9 for R10 shows that the
  // failed open left no device open.
  const std::vector<Case> kCases = {
      {"closed by an open", "ORGROUP0\n0\nR10\n", {"A0", "A5", "E5", "E9"}},
      {"closed by a close", "C\n", {"A0", "A5", "E5"}},
  };
  for (const Case& c : kCases) {
    fakes::FakeOxl::Get().Reset();
    fakes::FakeOxl::Get().SetResult("OXLRAIDWriteBlockDaemon", OXL_E_IO);
    Served s = Serve(write + c.then, dir_.path());
    EXPECT_EQ(s.replies, c.replies) << c.name << "\n" << s.raw;
  }
}

TEST_F(RmtProtocolTest, ServiceErrorsAtOpenAnswerTheErrnoOfATapeDriver) {
  struct Case {
    const char* op;
    int32_t result;
    const char* reply;
  };
  // On Linux 6 is ENXIO, 16 EBUSY and 123 ENOMEDIUM.
  const Case kCases[] = {
      {"OXLCreateHandle", OXL_E_SERVICE_NOT_RUNNING, "E6"},
      {"OXLSelectGroup", OXL_E_NO_SUCH_GROUP, "E2"},
      {"OXLSelectGroup", OXL_E_GROUP_BUSY, "E16"},
      {"OXLSelectGroup", OXL_E_NOT_RAID_GROUP, "E6"},
      {"OXLEnumTape", OXL_E_NO_TAPE, "E123"},
      {"OXLEnumTape", OXL_E_DRIVE_FAILED, "E5"},
      {"OXLConnectToTape", OXL_E_IO, "E5"},
  };
  for (const Case& c : kCases) {
    fakes::FakeOxl::Get().Reset();
    fakes::FakeOxl::Get().SetResult(c.op, c.result);
    Served s = Serve("ORGROUP0\n0\n", dir_.path());
    // Stops the whole table at the first mismatch, unlike the EXPECT checks of the other tables.
    ASSERT_EQ(s.replies, (std::vector<std::string>{c.reply})) << c.op << " " << c.result;
    // Different service results share an errno, such as the two rows with E5, so the text has to
    // carry the service's own number.
    EXPECT_NE(s.raw.find("(error " + std::to_string(c.result) + ")"), std::string::npos) << s.raw;
  }
}

}  // namespace
}  // namespace rmtserver
