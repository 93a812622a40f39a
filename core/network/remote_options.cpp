// SPDX-License-Identifier: MIT
// Checking and storing a remote handle's connection options. The block in the
// record is a keep-alive followed by four NUL-terminated paths, so that the
// device core frees it without knowing its shape.
#include "network/remote_options.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Validates a handle's connection options, packs them into one heap block on the record, and
// unpacks that block when the handle is opened. The setter does its checks and copying before
// taking genericLockA, then holds the lock only to swap the block in. Writer and reader share
// nothing but the byte layout, so the order of the paths must match in both.
constexpr int PATHS = 4;

std::string text(const char *value) {
  return value != nullptr ? value : "";
}

}  // namespace

namespace kestrim {

// The caller holds genericLockA, as remoteOpen does, so that a concurrent set cannot free the
// block during the copy. The string copies may throw.
LinkOptions storedRemoteOptions(CKestrimHandle device) {
  LinkOptions options;
  const auto *block = static_cast<const char *>(device->remoteOptions);
  if (block == nullptr) return options;
  std::memcpy(&options.keepAliveSeconds, block, sizeof(int));
  const char *path = block + sizeof(int);
  std::string *fields[PATHS] = {&options.tls.caFile, &options.tls.caPath, &options.tls.certFile,
                                &options.tls.keyFile};
  for (std::string *field : fields) {
    field->assign(path);
    // An unset path is stored as a lone NUL, so this still moves one byte on to the next.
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
    if (options->size < sizeof(CKestrimRemoteOptions)) return RESULT_INVALID_ARGUMENT;
    if (options->size > sizeof(CKestrimRemoteOptions)) return RESULT_UNSUPPORTED;
    const char *paths[PATHS] = {options->caFile, options->caPath, options->certFile,
                                options->keyFile};
    // An empty path counts as not given, which keeps it out of the TLS and access checks below.
    for (const char *&path : paths)
      if (path != nullptr && *path == '\0') path = nullptr;
    const bool tls = paths[0] != nullptr || paths[1] != nullptr;
    const int keepAlive = options->keepAliveSeconds == 0 ? 10 : options->keepAliveSeconds;
    // A certificate and its key come only together, and only with a CA file or directory.
    if ((paths[2] == nullptr) != (paths[3] == nullptr) || (paths[2] != nullptr && !tls) ||
        keepAlive < MQTT_MIN_KEEP_ALIVE || keepAlive > 65535)
      return RESULT_INVALID_ARGUMENT;
    // With only caFile "/ca" and a 4-byte int: 4 + 4 + 1 + 1 + 1 = 11 bytes.
    size_t size = sizeof(int);
    for (const char *path : paths) {
      if (path != nullptr && ::access(path, R_OK) != 0) return RESULT_NOT_FOUND;
      size += (path != nullptr ? std::strlen(path) : 0) + 1;
    }
    block = std::malloc(size);
    if (block == nullptr) return RESULT_NO_MEMORY;
    char *out = static_cast<char *>(block);
    std::memcpy(out, &keepAlive, sizeof(int));
    out += sizeof(int);
    for (const char *path : paths) {
      const std::string value = text(path);
      std::memcpy(out, value.c_str(), value.size() + 1);
      out += value.size() + 1;
    }
  }
  CThread_mutex_lock(&device->genericLockA);
  const bool open = device->coreState != nullptr;
  // After the swap, block holds the previous options; on an open handle it still holds the new
  // ones. Either way the free below drops the unused block, and null options clear the stored
  // ones.
  if (!open) std::swap(block, device->remoteOptions);
  CThread_mutex_unlock(&device->genericLockA);
  std::free(block);
  return open ? RESULT_ALREADY_OPEN : RESULT_OK;
}
