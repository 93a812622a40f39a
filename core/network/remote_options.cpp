// SPDX-License-Identifier: MIT
// Checking and storing remote connection options. The block in the record is
// a keep-alive followed by four NUL-terminated paths, so that the device core
// frees it without knowing its shape.
#include "network/remote_options.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int PATHS = 4;

// The index order here must match the paths array in readRemoteOptions, since paths[i] is copied
// into field i. The stored block is written and read back in this order too.
std::string *pathField(LinkOptions &options, int i) {
  std::string *fields[PATHS] = {&options.tls.caFile, &options.tls.caPath, &options.tls.certFile,
                                &options.tls.keyFile};
  return fields[i];
}

}  // namespace

namespace kestrim {

int readRemoteOptions(const CKestrimRemoteOptions *options, LinkOptions *out) {
  *out = LinkOptions{};
  if (options == nullptr) return RESULT_OK;
  if (options->size < sizeof(CKestrimRemoteOptions)) return RESULT_INVALID_ARGUMENT;
  if (options->size > sizeof(CKestrimRemoteOptions)) return RESULT_UNSUPPORTED;
  const char *paths[PATHS] = {options->caFile, options->caPath, options->certFile,
                              options->keyFile};
  // An empty string counts as a path not given, so the checks below need only test for null.
  for (const char *&path : paths)
    if (path != nullptr && *path == '\0') path = nullptr;
  const bool tls = paths[0] != nullptr || paths[1] != nullptr;
  const int keepAlive = options->keepAliveSeconds == 0 ? 10 : options->keepAliveSeconds;
  // Certificate and key come as a pair, and only along with a CA file or directory: certFile alone
  // makes the first comparison true != false and is refused. A keep-alive of 0 has already become
  // 10 here, so the range check sees the value that will be used.
  if ((paths[2] == nullptr) != (paths[3] == nullptr) || (paths[2] != nullptr && !tls) ||
      keepAlive < MQTT_MIN_KEEP_ALIVE || keepAlive > 65535)
    return RESULT_INVALID_ARGUMENT;
  for (const char *path : paths)
    if (path != nullptr && ::access(path, R_OK) != 0) return RESULT_NOT_FOUND;
  try {
    for (int i = 0; i < PATHS; ++i)
      if (paths[i] != nullptr) pathField(*out, i)->assign(paths[i]);
  } catch (...) {
    return RESULT_NO_MEMORY;
  }
  out->keepAliveSeconds = keepAlive;
  return RESULT_OK;
}

LinkOptions storedRemoteOptions(CKestrimHandle device) {
  LinkOptions options;
  const auto *block = static_cast<const char *>(device->remoteOptions);
  if (block == nullptr) return options;
  std::memcpy(&options.keepAliveSeconds, block, sizeof(int));
  const char *path = block + sizeof(int);
  for (int i = 0; i < PATHS; ++i) {
    std::string *field = pathField(options, i);
    field->assign(path);
    // Steps over the path and its NUL. A path not given is a lone NUL, so it still moves the
    // cursor by one byte and the later fields stay in place.
    path += field->size() + 1;
  }
  return options;
}

}  // namespace kestrim

extern "C" KESTRIM21_API int CKestrim_setRemoteOptions(CKestrimHandle device,
                                                       const CKestrimRemoteOptions *options) {
  if (device == nullptr) return RESULT_INVALID_ARGUMENT;
  void *block = nullptr;
  if (options != nullptr) {
    LinkOptions checked;
    const int rc = kestrim::readRemoteOptions(options, &checked);
    if (rc != RESULT_OK) return rc;
    size_t size = sizeof(int);
    // With a 4-byte int, caFile "/ca" and no other path, this comes to 4 + 4 + 1 + 1 + 1 = 11
    // bytes.
    for (int i = 0; i < PATHS; ++i) size += pathField(checked, i)->size() + 1;
    block = std::malloc(size);
    if (block == nullptr) return RESULT_NO_MEMORY;
    char *out = static_cast<char *>(block);
    std::memcpy(out, &checked.keepAliveSeconds, sizeof(int));
    out += sizeof(int);
    for (int i = 0; i < PATHS; ++i) {
      const std::string &value = *pathField(checked, i);
      std::memcpy(out, value.c_str(), value.size() + 1);
      out += value.size() + 1;
    }
  }
  CThread_mutex_lock(&device->genericLockA);
  const bool open = device->coreState != nullptr;
  // After the swap, block holds the previous options; on an open handle it still holds the new
  // ones. Either way the free below releases the block the record doesn't keep. Null options store
  // null, which brings back the defaults.
  if (!open) std::swap(block, device->remoteOptions);
  CThread_mutex_unlock(&device->genericLockA);
  std::free(block);
  return open ? RESULT_ALREADY_OPEN : RESULT_OK;
}
