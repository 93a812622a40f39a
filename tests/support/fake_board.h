// SPDX-License-Identifier: MIT
// A board that the test itself serves, message by message, through the wire
// protocol's encoders: for faults no well-behaved simulator would make, and
// for attach and detach cycles faster than a process could come and go.
//
//   FakeBoard board(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 7);
//   ASSERT_TRUE(board.listening());
//   ... open a handle for serial 7 ...
//   ASSERT_TRUE(board.accept());                 // the library connected
//   board.sendDescriptor(FakeBoard::gyroscope(7));
//   board.sendInput({0x00, 0x80, 0x00, 0x80, 0x00, 0x80});
//   board.hangUp();                              // the library sees it detach
//
// The socket is made under a hidden name and renamed into place, so the
// library never finds it before it listens; the destructor removes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "device/device_attach.h"
#include "device/unique_fd.h"

class FakeBoard {
 public:
  FakeBoard(const std::string &boardDirectory, int deviceClass, int serialNumber);
  ~FakeBoard();
  FakeBoard(const FakeBoard &) = delete;
  FakeBoard &operator=(const FakeBoard &) = delete;

  bool listening() const { return listener_.valid(); }
  const std::string &path() const { return path_; }

  // Waits for the library to connect and takes the connection, replacing
  // the one before (which is closed).
  bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool connected() const { return client_.valid(); }
  // Whether the library has closed its end; waits up to timeout for it.
  bool waitForHangUp(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Each sends one message, waiting up to ten seconds for room; false when the
  // library has gone or never made room.
  bool send(const void *bytes, size_t length);
  bool send(const std::vector<unsigned char> &message) {
    return send(message.data(), message.size());
  }
  bool sendDescriptor(const BoardDescriptor &descriptor);
  bool sendInput(const std::vector<unsigned char> &packet);

  // Lets the connection hold up to `bytes` of messages the library has not
  // read yet (the system's default holds a few hundred small ones).
  bool setSendBuffer(int bytes);

  // Closes the connection: the library sees the board go.
  void hangUp() { client_.reset(); }

  // Descriptors of the simulator's boards, for the given serial number.
  static BoardDescriptor gyroscope(int serialNumber);
  static BoardDescriptor portBank(int serialNumber);

 private:
  std::string path_;
  UniqueFd listener_;
  UniqueFd client_;
};
