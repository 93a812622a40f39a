// SPDX-License-Identifier: MIT
// Little-endian integers in byte buffers, as board packets carry them.
#pragma once

#include <cstdint>

namespace kestrim {

// Built from single bytes, so p needs no alignment and the host's byte order does not matter: 0x34
// 0x12 gives 0x1234.
inline uint16_t readLittle16(const unsigned char *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t readLittle32(const unsigned char *p) {
  // Widened before the shift, because as a plain int a byte of 0x80 or more shifted by 24 would
  // run into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t readLittle64(const unsigned char *p) {
  return static_cast<uint64_t>(readLittle32(p)) |
         (static_cast<uint64_t>(readLittle32(p + 4)) << 32);
}

inline void writeLittle16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void writeLittle32(unsigned char *p, uint32_t v) {
  // The cast keeps the low eight bits, so p[1] receives bits 8 to 15.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void writeLittle64(unsigned char *p, uint64_t v) {
  writeLittle32(p, static_cast<uint32_t>(v));
  writeLittle32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace kestrim
