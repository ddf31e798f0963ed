// Peer credentials of the daemon's connections and what they may do.
#include "tapeengine/daemon/peer_access.h"

#include <grp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tapeengine {

Status ReadPeer(int fd, Peer* out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return PosixError("read the peer's credentials", errno);
  }
  out->uid = cred.uid;
  out->gid = cred.gid;
  // The groups the peer had when it connected; asked again with room for all of them when
  // they did not fit.
  out->groups.assign(64, 0);
  for (int tries = 0; tries < 2; ++tries) {
    len = static_cast<socklen_t>(out->groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, out->groups.data(), &len) == 0) {
      out->groups.resize(len / sizeof(gid_t));
      return Status();
    }
    if (errno != ERANGE) break;
    out->groups.assign(len / sizeof(gid_t) + 1, 0);
  }
  const int err = errno;
  out->groups.clear();
  return PosixError("read the peer's groups", err);
}

PeerAccess AccessOf(const Peer& peer, uid_t owner, std::optional<gid_t> clientGroup) {
  // Root may do anything to the daemon's files and process anyway.
  if (peer.uid == owner || peer.uid == 0) return PeerAccess::kOperator;
  if (clientGroup && (peer.gid == *clientGroup || std::find(peer.groups.begin(), peer.groups.end(),
                                                            *clientGroup) != peer.groups.end())) {
    return PeerAccess::kClient;
  }
  return PeerAccess::kRefused;
}

Status FindGroup(const std::string& name, gid_t* out) {
  group g{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  const int err = ::getgrnam_r(name.c_str(), &g, buffer.data(), buffer.size(), &found);
  if (found == nullptr) {
    return Error(OXL_E_INVALID_ARGUMENT,
                 "client group \"" + name + "\" " +
                     (err == 0 ? std::string("does not exist")
                               : "cannot be looked up: " + std::string(std::strerror(err)) +
                                     " (errno " + std::to_string(err) + ")"));
  }
  *out = g.gr_gid;
  return Status();
}

}  // namespace tapeengine
