// SPDX-License-Identifier: MIT
#include "local/board_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/device_class.h"
#include "kestrim21.h"

namespace kestrim {

namespace {

bool inGroup(gid_t group) {
  if (group == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == group) return true;
  return false;
}

// Whether a directory is shared with a group of the user: that group may
// write in it, and nobody outside it and the owner may.
bool sharedWithOurGroup(const struct stat &dir) {
  return (dir.st_mode & S_IWGRP) != 0 && (dir.st_mode & S_IWOTH) == 0 && inGroup(dir.st_gid);
}

std::string parentOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int makeAndExamine(const std::string &path, struct stat *st, std::string *errorText) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *errorText = "cannot create " + path + ": " + std::strerror(errno);
    return RESULT_IO;
  }
  if (::lstat(path.c_str(), st) != 0) {
    *errorText = "cannot examine " + path + ": " + std::strerror(errno);
    return RESULT_IO;
  }
  if (!S_ISDIR(st->st_mode)) {
    *errorText = path + " is not a directory";
    return RESULT_ACCESS_DENIED;
  }
  return RESULT_OK;
}

// A level of a default directory: created 0700 when missing, else it must be
// a directory of the user (never a symbolic link), whose mode is narrowed to
// 0700.
int preparePrivateLevel(const std::string &path, std::string *errorText) {
  struct stat st {};
  if (const int rc = makeAndExamine(path, &st, errorText); rc != RESULT_OK) return rc;
  if (st.st_uid != ::geteuid()) {
    *errorText = path + " belongs to another user";
    return RESULT_ACCESS_DENIED;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    *errorText = "cannot restrict " + path + ": " + std::strerror(errno);
    return RESULT_IO;
  }
  return RESULT_OK;
}

// A given directory is used with the mode it has, which may share it with a
// group, but no one outside the user, root and that group may put a board
// in it.
int prepareGiven(const std::string &path, std::string *errorText) {
  struct stat st {};
  if (const int rc = makeAndExamine(path, &st, errorText); rc != RESULT_OK) return rc;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    *errorText = path + " belongs to another user";
    return RESULT_ACCESS_DENIED;
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    *errorText = path + " is writable by every user";
    return RESULT_ACCESS_DENIED;
  }
  if ((st.st_mode & S_IWGRP) != 0 && !inGroup(st.st_gid)) {
    *errorText = path + " is writable by a group the user is not in";
    return RESULT_ACCESS_DENIED;
  }
  // Whoever may rename entries of the parent may swap the directory for
  // another; a sticky parent (as /tmp) lets only their owners do that.
  struct stat parent {};
  const std::string up = parentOf(path);
  if (::stat(up.c_str(), &parent) == 0 && (parent.st_mode & S_IWOTH) != 0 &&
      (parent.st_mode & S_ISVTX) == 0) {
    *errorText = up + " is writable by every user";
    return RESULT_ACCESS_DENIED;
  }
  return RESULT_OK;
}

}  // namespace

BoardDirectory currentBoardDirectory() {
  const char *given = std::getenv(KESTRIM_BOARD_DIR_VARIABLE);
  if (given != nullptr && given[0] != '\0') return {given, true};
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0')
    return {std::string(runtime) + "/kestrim21/boards", false};
  return {"/tmp/kestrim21-" + std::to_string(::geteuid()) + "/boards", false};
}

std::string boardDirectoryPath() {
  return currentBoardDirectory().path;
}

int prepareBoardDirectory(const BoardDirectory &directory, std::string *errorText) {
  if (directory.given) return prepareGiven(directory.path, errorText);
  const size_t slash = directory.path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const int rc = preparePrivateLevel(directory.path.substr(0, slash), errorText);
    if (rc != RESULT_OK) return rc;
  }
  return preparePrivateLevel(directory.path, errorText);
}

int checkBoardSocket(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return RESULT_NOT_FOUND;
  if (!S_ISSOCK(st.st_mode)) return RESULT_ACCESS_DENIED;
  if (st.st_uid == ::geteuid()) return RESULT_OK;
  struct stat dir {};
  if (::stat(parentOf(path).c_str(), &dir) == 0 && sharedWithOurGroup(dir) &&
      st.st_gid == dir.st_gid)
    return RESULT_OK;
  return RESULT_ACCESS_DENIED;
}

int shareBoardSocket(const std::string &path, std::string *errorText) {
  struct stat dir {};
  if (::stat(parentOf(path).c_str(), &dir) != 0 || !sharedWithOurGroup(dir)) return RESULT_OK;
  if (::chown(path.c_str(), static_cast<uid_t>(-1), dir.st_gid) != 0 ||
      ::chmod(path.c_str(), 0660) != 0) {
    *errorText = "cannot share " + path + " with the directory's group: " + std::strerror(errno);
    return RESULT_IO;
  }
  return RESULT_OK;
}

std::optional<BoardName> parseBoardName(std::string_view name) {
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 >= name.size()) return std::nullopt;
  const DeviceClassInfo *info = findDeviceClassByName(name.substr(0, dash));
  if (info == nullptr) return std::nullopt;
  const std::string_view digits = name.substr(dash + 1);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int serial = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), serial);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return BoardName{info->deviceClass, serial};
}

std::string formatBoardName(int deviceClass, int serialNumber) {
  const DeviceClassInfo *info = findDeviceClass(deviceClass);
  return std::string(info != nullptr ? info->name : "unknown") + "-" + std::to_string(serialNumber);
}

}  // namespace kestrim
