// SPDX-License-Identifier: MIT
// One local handle that kestrim-server keeps open, opened with -1 so that it
// takes any free board of its class, and the board it holds while attached.
//
// The handle's handlers and a tap on its data callback run on the library's
// I/O thread and report to the mirror's sink there: attach and detach, each
// input packet as the class received it with its read time and number, and
// errors. The sink gets the very bytes the class decoded, so that a remote
// record decodes the same, once the class has stored them, so that the
// board's state then includes them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/device_attach.h"

class BoardMirror;
namespace kestrim {
struct DeviceClassInfo;
}

class MirrorSink {
 public:
  virtual void boardAttached(BoardMirror &mirror) = 0;
  virtual void boardDetached(BoardMirror &mirror) = 0;
  // readTime (CLOCK_MONOTONIC ns) and sequence are the packet's stamp.
  virtual void boardInput(BoardMirror &mirror, const unsigned char *packet, size_t length,
                          long long readTime, unsigned long long sequence) = 0;
  virtual void boardError(BoardMirror &mirror, int code, const char *text) = 0;
  // The class has decoded an input packet: the board's values may differ.
  virtual void boardChanged(BoardMirror &mirror) = 0;

 protected:
  ~MirrorSink() = default;
};

// Keys the server keeps for a board beside its descriptor, as (name, value):
// for example ("Trigger/0", "0.500000"), published under Applied/.
using AppliedKeys = std::vector<std::pair<std::string, std::string>>;

class BoardMirror {
 public:
  // Creates a handle of the class, not opened yet.
  static std::shared_ptr<BoardMirror> create(int deviceClass, MirrorSink *sink, int *result);
  // Opens the handle with -1. Its attach handler may run before this returns,
  // so whoever the sink looks the mirror up in must hold it already.
  int open();
  // Closes and deletes the handle.
  ~BoardMirror();
  BoardMirror(const BoardMirror &) = delete;
  BoardMirror &operator=(const BoardMirror &) = delete;

  int deviceClass() const { return deviceClass_; }
  // The local handle, for reading its values.
  CKestrimHandle handle() const { return handle_; }
  bool attached() const;
  // The board's descriptor and topic path while attached.
  bool board(BoardDescriptor *descriptor, std::string *path) const;

  // Applies a set key ("Trigger/1", "Output/0") to the board; on success the
  // applied keys it changed go to *applied. Otherwise a reason in *why.
  int applySet(std::string_view name, std::string_view value, AppliedKeys *applied,
               std::string *why);
  AppliedKeys appliedState() const;
  // The board's complete current state as its class's state packet, once
  // it is known: the board sent a state when it attached, or an input packet
  // since. False while it is not. *readTime and *sequence are the stamp of
  // the last message the state holds: the attach's (its descriptor's read
  // time, number 0) until the first input packet, that packet's after.
  bool state(std::vector<unsigned char> *out, long long *readTime,
             unsigned long long *sequence) const;
  // Whether state() has the board's values.
  bool stateKnown() const { return stateKnown_; }

 private:
  BoardMirror() = default;
  static int onAttach(CKestrimHandle device, void *context);
  static int onDetach(CKestrimHandle device, void *context);
  static int onError(CKestrimHandle device, void *context, int code, const char *text);
  static int tapData(CKestrimHandle device, const unsigned char *packet);

  int deviceClass_ = 0;
  CKestrimHandle handle_ = nullptr;
  CKestrimDataFn classData_ = nullptr;
  size_t inputLength_ = 0;
  const kestrim::DeviceClassInfo *info_ = nullptr;
  MirrorSink *sink_ = nullptr;
  mutable std::mutex mutex_;
  bool attached_ = false;
  // Written on the I/O thread, read by the server on its MQTT thread too.
  std::atomic<bool> stateKnown_{false};
  // The stamp of the last message the state holds, under stampMutex_.
  mutable std::mutex stampMutex_;
  long long stateReadTime_ = 0;
  unsigned long long stateSequence_ = 0;
  BoardDescriptor descriptor_{};
  std::string path_;
};
