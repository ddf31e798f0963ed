// Who may talk to the daemon: a table of peers against its user and client group, and the
// credentials read from a real connection.
#include "tapeengine/daemon/peer_access.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tapeengine {
namespace {

// Tests the access decision apart from the system calls that feed it. AccessOf runs on made-up
// peers, so no such users or groups need to exist; ReadPeer is tried on a real socket pair and
// FindGroup on the machine's own group database. In the table the daemon's user is 120 and its
// client group 26, and the rows without a client group show that membership then grants nothing.
TEST(PeerAccessTest, TheOwnerAndRootOperateMembersOfTheGroupAreClientsOthersAreRefused) {
  constexpr uid_t kOwner = 120;
  constexpr gid_t kTape = 26;
  struct Case {
    const char* name;
    Peer peer;
    std::optional<gid_t> group;
    PeerAccess want;
  } kCases[] = {
      {"the daemon's own user", {kOwner, 120, {}}, kTape, PeerAccess::kOperator},
      {"root", {0, 0, {}}, kTape, PeerAccess::kOperator},
      {"a member by its primary group", {1000, kTape, {}}, kTape, PeerAccess::kClient},
      {"a member by a supplementary group",
       {1001, 1001, {24, kTape, 100}},
       kTape,
       PeerAccess::kClient},
      {"a user outside the group", {1002, 1002, {24, 100}}, kTape, PeerAccess::kRefused},
      {"a member when the daemon has no client group",
       {1000, kTape, {kTape}},
       std::nullopt,
       PeerAccess::kRefused},
      {"the owner's group is no client group",
       {1003, 120, {120}},
       std::nullopt,
       PeerAccess::kRefused},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(AccessOf(c.peer, kOwner, c.group), c.want) << c.name;
  }
}

TEST(PeerAccessTest, ReadsThePeersUserAndEveryGroup) {
  int fds[2];
  // This process makes both ends, so the peer is the process itself and its own ids are the
  // expected answer.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  Peer peer;
  Status s = ReadPeer(fds[0], &peer);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_EQ(peer.gid, ::getegid());
  // With a size of 0, getgroups only returns the count, which sizes the vector for the second
  // call.
  std::vector<gid_t> mine(static_cast<size_t>(::getgroups(0, nullptr)));
  ASSERT_EQ(::getgroups(static_cast<int>(mine.size()), mine.data()), static_cast<int>(mine.size()));
  // Both lists are sorted so that the comparison does not depend on the order in which the groups
  // are reported.
  std::sort(mine.begin(), mine.end());
  std::sort(peer.groups.begin(), peer.groups.end());
  EXPECT_EQ(peer.groups, mine);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PeerAccessTest, AGroupThatDoesNotExistIsNamed) {
  gid_t gid = 0;
  Status s = FindGroup("no-such-group-here", &gid);
  EXPECT_EQ(s.code(), OXL_E_INVALID_ARGUMENT);
  EXPECT_NE(s.ToString().find("client group \"no-such-group-here\" does not exist"),
            std::string::npos)
      << s.ToString();
  // Relies on the machine having a group "root" with id 0.
  ASSERT_TRUE(FindGroup("root", &gid).ok());
  EXPECT_EQ(gid, 0u);
}

}  // namespace
}  // namespace tapeengine
