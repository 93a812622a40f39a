// SPDX-License-Identifier: MIT
#include "board_holder.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <set>

#include "device/unique_fd.h"

namespace {

// TCP_ESTABLISHED, the state of a connected stream or seqpacket socket.
constexpr unsigned ESTABLISHED = 1;

// The inodes of the peers of every connection accepted on the socket at
// path. An accepted connection shares the listening socket's file, which is
// found by its inode rather than its name: a board host may bind under one
// name and rename the file into place.
std::set<unsigned> peersOf(const std::string &path) {
  std::set<unsigned> peers;
  struct stat file {};
  // Every failure in this function returns what was collected so far, here an empty set, so the
  // caller cannot tell an error from a board without connections.
  if (::stat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return peers;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return peers;
  // Netlink expects the request directly behind its header, so both are sent as one block whose
  // full size goes into nlmsg_len.
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  // The states form a bit mask, one bit per state number: 1 << 1 selects connected sockets and
  // leaves the listening one out.
  query.request.udiag_states = 1u << ESTABLISHED;
  // These ask for the two attributes read below: the socket file's inode and device, and the inode
  // of the peer socket.
  query.request.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_PEER;
  if (::send(fd.get(), &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) return peers;
  alignas(nlmsghdr) char buffer[32768];
  // A dump arrives as a series of datagrams, each holding several messages, so reading goes on
  // until a done or error message, or until recv() yields nothing.
  for (;;) {
    const ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (received <= 0) return peers;
    size_t left = static_cast<size_t>(received);
    for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return peers;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto *message = static_cast<const unix_diag_msg *>(NLMSG_DATA(header));
      // What remains of the message after its fixed part is the attributes. RTA_NEXT counts length
      // down, and RTA_OK stops the loop when it runs out.
      int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
      // Both attributes are gathered before the decision after the loop, so their order does not
      // matter.
      bool same = false;
      unsigned peer = 0;
      for (auto *attribute = reinterpret_cast<const rtattr *>(message + 1);
           RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        const char *data = static_cast<const char *>(RTA_DATA(attribute));
        const size_t size = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == UNIX_DIAG_VFS && size >= sizeof(unix_diag_vfs)) {
          unix_diag_vfs vfs;
          std::memcpy(&vfs, data, sizeof vfs);
          // The kernel gives the device in its own encoding, major << 20 | minor.
          same = vfs.udiag_vfs_ino == file.st_ino &&
                 vfs.udiag_vfs_dev >> 20 == major(file.st_dev) &&
                 (vfs.udiag_vfs_dev & 0xfffff) == minor(file.st_dev);
        } else if (attribute->rta_type == UNIX_DIAG_PEER && size >= sizeof peer)
          std::memcpy(&peer, data, sizeof peer);
      }
      if (peer != 0 && same) peers.insert(peer);
    }
  }
}

// An unreadable file leaves command empty, as when the process has ended in the meantime.
std::string commandOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string command;
  std::getline(in, command);
  return command;
}

// Whether one of the process's descriptors is one of the sockets.
bool holdsOneOf(const std::string &fdDirectory, const std::set<unsigned> &sockets) {
  DIR *dir = ::opendir(fdDirectory.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent *entry = ::readdir(dir)) {
    // This skips "." and ".."; the descriptors themselves have numbers as names.
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = fdDirectory + "/" + entry->d_name;
    // readlink() writes no terminator, so one byte is kept free for the zero set below.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    unsigned inode = 0;
    // A socket's link reads like "socket:[12345]", which gives inode 12345; links to files or
    // pipes do not match.
    if (std::sscanf(target, "socket:[%u]", &inode) == 1 && sockets.count(inode) != 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// Joins the two halves: peersOf() gives the socket inodes at the far end, and the walk through
// /proc finds who has them open. Without peers the walk is skipped.
std::vector<BoardHolder> findBoardHolders(const std::string &path) {
  std::vector<BoardHolder> holders;
  const std::set<unsigned> peers = peersOf(path);
  if (peers.empty()) return holders;
  DIR *proc = ::opendir("/proc");
  if (proc == nullptr) return holders;
  while (const dirent *entry = ::readdir(proc)) {
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only names that are wholly a positive number are processes, so entries such as "self" and
    // "meminfo" drop out.
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid > INT_MAX) continue;
    // A process whose descriptors cannot be read counts as not holding the board. One with several
    // connections is added once, while processes sharing a socket are each added.
    if (holdsOneOf(std::string("/proc/") + entry->d_name + "/fd", peers))
      holders.push_back({static_cast<pid_t>(pid), commandOf(static_cast<pid_t>(pid))});
  }
  ::closedir(proc);
  return holders;
}
