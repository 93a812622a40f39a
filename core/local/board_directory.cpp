// SPDX-License-Identifier: MIT
#include "local/board_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "device/device_class.h"
#include "kestrim21.h"

namespace kestrim {

namespace {

// Makes one level: created 0700 when missing, else it must be a directory
// of the user (never a symbolic link), whose mode is narrowed to 0700.
int prepareLevel(const std::string &path, std::string *errorText) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *errorText = "cannot create " + path + ": " + std::strerror(errno);
    return RESULT_IO;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *errorText = "cannot examine " + path + ": " + std::strerror(errno);
    return RESULT_IO;
  }
  if (!S_ISDIR(st.st_mode)) {
    *errorText = path + " is not a directory";
    return RESULT_ACCESS_DENIED;
  }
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

}  // namespace

std::string boardDirectoryPath() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/kestrim21/boards";
  return "/tmp/kestrim21-" + std::to_string(::geteuid()) + "/boards";
}

int prepareBoardDirectory(const std::string &path, std::string *errorText) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const int rc = prepareLevel(path.substr(0, slash), errorText);
    if (rc != RESULT_OK) return rc;
  }
  return prepareLevel(path, errorText);
}

int checkBoardSocket(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return RESULT_NOT_FOUND;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return RESULT_ACCESS_DENIED;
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
