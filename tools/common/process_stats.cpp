// SPDX-License-Identifier: MIT
#include "process_stats.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace kestrim::tooling {

namespace {

// Counts a directory's entries other than "." and "..", with the stream's
// own descriptor left out for /proc/self/fd.
size_t countEntries(const char *path, bool lessOwn) {
  DIR *dir = ::opendir(path);
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent *entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return lessOwn && count > 0 ? count - 1 : count;
}

}  // namespace

size_t openDescriptors() {
  return countEntries("/proc/self/fd", true);
}

size_t threadCount() {
  return countEntries("/proc/self/task", false);
}

size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

}  // namespace kestrim::tooling
