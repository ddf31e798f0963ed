// Who may talk to the daemon over its socket: its own user and root, as operators, and the
// members of its client group (primary or supplementary), as clients. The credentials are those
// the kernel recorded for the peer when it connected. Free functions; safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tapeengine/core/status.h"

namespace tapeengine {

struct Peer {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary
};

// The peer of connected socket `fd` (SO_PEERCRED and SO_PEERGROUPS).
Status ReadPeer(int fd, Peer* out);

enum class PeerAccess {
  kRefused,
  kClient,    // handles, their sessions and the status
  kOperator,  // besides: the operator's commands (faults, repairs, blank cartridges)
};
PeerAccess AccessOf(const Peer& peer, uid_t owner, std::optional<gid_t> clientGroup);

// The group named `name`; OXL_E_INVALID_ARGUMENT naming it when there is none.
Status FindGroup(const std::string& name, gid_t* out);

}  // namespace tapeengine
