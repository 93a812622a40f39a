// SPDX-License-Identifier: MIT
#include "local/board_listing.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/unique_fd.h"
#include "local/board_directory.h"
#include "local/board_protocol.h"
#include "local/local_connection.h"

namespace kestrim {

namespace {

using State = BoardProbe::State;

// Reads one packet from a board that poll has reported and records the outcome in probe. The state
// starts as Silent, so returning early leaves it so. The descriptor is copied out, which matters
// because a message's payload would point into the local buffer.
void readAnswer(int fd, BoardProbe &probe) {
  unsigned char buffer[BOARD_MESSAGE_MAX];
  const ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (received <= 0) return;  // hung up: Silent
  BoardMessage message;
  char errorText[BOARD_ERROR_TEXT_MAX];
  if (decodeBoardMessage(buffer, static_cast<size_t>(received), &message, errorText) != RESULT_OK) {
    probe.state = State::Malformed;
    probe.fault = errorText;
    return;
  }
  if (message.kind == BoardMessageKind::Busy) {
    probe.state = State::Busy;
    probe.described = message.describedBusy;
  } else if (message.kind == BoardMessageKind::Descriptor) {
    probe.state = State::Free;
    probe.described = true;
  } else {
    probe.state = State::Malformed;
    probe.fault = "first message is not a descriptor";
    return;
  }
  // A busy board that sent no descriptor leaves described false, and the listing then falls back
  // on the socket's name.
  if (probe.described) probe.descriptor = message.descriptor;
}

}  // namespace

std::vector<BoardProbe> probeBoards(const std::string &directory,
                                    std::chrono::milliseconds timeout) {
  std::vector<BoardProbe> probes;
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) return probes;
  while (const dirent *entry = ::readdir(dir))
    if (entry->d_name[0] != '.' && parseBoardName(entry->d_name)) {
      probes.emplace_back();
      probes.back().name = entry->d_name;
    }
  ::closedir(dir);
  std::sort(probes.begin(), probes.end(),
            [](const BoardProbe &a, const BoardProbe &b) { return a.name < b.name; });

  std::vector<UniqueFd> fds(probes.size());
  std::vector<pollfd> waiting;
  std::vector<size_t> owner;
  for (size_t i = 0; i < probes.size(); ++i) {
    const std::string path = directory + "/" + probes[i].name;
    if (checkBoardSocket(path) == RESULT_ACCESS_DENIED) {
      probes[i].state = State::Refused;
      continue;
    }
    BoardFault fault = BoardFault::None;
    if (connectBoard(path, &fds[i], &fault) != RESULT_OK) continue;
    waiting.push_back(pollfd{fds[i].get(), POLLIN, 0});
    owner.push_back(i);
  }
  const auto deadline = Clock::now() + timeout;
  size_t left = waiting.size();
  while (left > 0) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (wait.count() <= 0) break;
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) break;
    for (size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].fd < 0 || waiting[k].revents == 0) continue;
      readAnswer(waiting[k].fd, probes[owner[k]]);
      waiting[k].fd = -1;  // poll skips it from now on
      --left;
    }
  }
  return probes;
}

}  // namespace kestrim

namespace {

// How long a board has to answer a listing.
constexpr std::chrono::milliseconds LIST_ANSWER{1000};

}  // namespace

// *count receives the number of boards found, which may exceed capacity; only the first capacity
// entries are filled. With three boards and a capacity of 2, two entries are written and *count is
// 3. A capacity of 0 with null boards just counts.
extern "C" KESTRIM21_API int CKestrim_listBoards(CKestrimBoardInfo *boards, int capacity,
                                                 int *count) {
  if (count == nullptr || capacity < 0 || (capacity > 0 && boards == nullptr))
    return RESULT_INVALID_ARGUMENT;
  *count = 0;
  const kestrim::BoardDirectory directory = kestrim::currentBoardDirectory();
  struct stat st {};
  // Checked before prepareBoardDirectory, which would create a missing directory merely to list
  // it.
  if (::lstat(directory.path.c_str(), &st) != 0) return RESULT_OK;  // no board was ever served
  std::string errorText;
  const int rc = kestrim::prepareBoardDirectory(directory, &errorText);
  if (rc != RESULT_OK) return rc;
  int total = 0;
  for (const kestrim::BoardProbe &probe : kestrim::probeBoards(directory.path, LIST_ANSWER)) {
    using State = kestrim::BoardProbe::State;
    if (probe.state != State::Free && probe.state != State::Busy) continue;
    if (total < capacity) {
      CKestrimBoardInfo &info = boards[total];
      info = CKestrimBoardInfo{};
      // Always holds a value, because probeBoards keeps only names that parse.
      const auto name = kestrim::parseBoardName(probe.name);
      info.deviceClass = probe.described ? probe.descriptor.deviceClass : name->deviceClass;
      info.serialNumber = probe.described ? probe.descriptor.serialNumber : name->serialNumber;
      // The socket's name carries class and serial number but no version, so -1 marks it as
      // unknown.
      info.deviceVersion = probe.described ? probe.descriptor.deviceVersion : -1;
      info.held = probe.state == State::Busy;
      if (probe.described)
        std::snprintf(info.deviceType, sizeof info.deviceType, "%s", probe.descriptor.deviceType);
    }
    ++total;
  }
  *count = total;
  return RESULT_OK;
}
