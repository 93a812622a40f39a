// SPDX-License-Identifier: MIT
// Building and parsing the topics and values of published boards. Everything
// here is a pure function of its text, so that what a broker hands a remote
// record can be fuzzed.
#include "network/board_topics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "device/little_endian.h"

namespace kestrim::topics {

namespace {

// Consumes a literal prefix.
bool take(std::string_view &text, std::string_view prefix) {
  // A text shorter than the prefix gives a shorter substr, which compares unequal, so no length
  // check is needed. On a mismatch text stays as it was; on a match it moves past the prefix,
  // which lets callers chain calls with ||.
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

size_t encodeInput(const InputHeader &header, const unsigned char *packet, size_t length,
                   unsigned char *out, size_t capacity) {
  // Comparing capacity with the header first keeps the subtraction from wrapping around. With a
  // capacity of 19 only an empty packet fits, and the result is then 19.
  if (capacity < INPUT_HEADER_LENGTH || length > capacity - INPUT_HEADER_LENGTH) return 0;
  out[0] = 'K';
  out[1] = 'I';
  out[2] = INPUT_FORMAT;
  writeLittle64(out + 3, header.sequence);
  // The cast keeps the bit pattern of a signed time, and decodeInput casts it back.
  writeLittle64(out + 11, static_cast<uint64_t>(header.readTime));
  if (length > 0) std::memcpy(out + INPUT_HEADER_LENGTH, packet, length);
  return INPUT_HEADER_LENGTH + length;
}

// *packet points into data and nothing is copied, so it is usable only as long as data is. The
// header and both packet outputs are written only once every check has passed.
bool decodeInput(const unsigned char *data, size_t length, InputHeader *header,
                 const unsigned char **packet, size_t *packetLength, const char **why) {
  if (length < 3 || data[0] != 'K' || data[1] != 'I') {
    *why = "input message has no header (a server of an older version?)";
    return false;
  }
  // The format is tested before the full header length, so that a message of another format is
  // reported as such even when it is shorter than this header. The check above guarantees the
  // three bytes read so far.
  if (data[2] != INPUT_FORMAT) {
    *why = "input message is of another format than this library reads (a newer server?)";
    return false;
  }
  // Exactly 19 bytes pass: the packet is then empty and *packetLength is 0.
  if (length < INPUT_HEADER_LENGTH) {
    *why = "input message is shorter than its header";
    return false;
  }
  header->sequence = readLittle64(data + 3);
  header->readTime = static_cast<int64_t>(readLittle64(data + 11));
  *packet = data + INPUT_HEADER_LENGTH;
  *packetLength = length - INPUT_HEADER_LENGTH;
  return true;
}

// The type goes in unchecked. It must be a single topic level, because parseTopic ends the type at
// the first '/' after the root.
std::string boardPath(std::string_view type, int serialNumber) {
  std::string path = ROOT;
  path += '/';
  path += type;
  path += '/';
  path += std::to_string(serialNumber);
  return path;
}

std::string serverOnlineTopic(std::string_view serverId) {
  std::string topic = ROOT;
  topic += '/';
  topic += serverId;
  topic += '/';
  topic += ONLINE;
  return topic;
}

// Leaving out '/' keeps the id to one topic level, and leaving out the space keeps "1 <id>"
// unambiguous. Ids of 1 to 64 characters pass.
bool isValidServerId(std::string_view serverId) {
  if (serverId.empty() || serverId.size() > 64) return false;
  for (char c : serverId) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The views in *out point into topic, which must outlive them. For "/KCK/G/42/Trigger/1", rest is
// "G/42/Trigger/1" and first is 1; after is "42/Trigger/1" and second is 2. The board path is then
// 4 + 1 + 1 + 1 + 2 = 9 characters, "/KCK/G/42", and the leaf is "Trigger/1".
bool parseTopic(std::string_view topic, Topic *out) {
  *out = Topic{};
  std::string_view rest = topic;
  if (!take(rest, ROOT) || !take(rest, "/")) return false;
  const size_t first = rest.find('/');
  if (first == std::string_view::npos || first == 0) return false;
  const std::string_view level1 = rest.substr(0, first);
  std::string_view after = rest.substr(first + 1);
  // The whole remainder must be Online for a server key; "/KCK/G/42/Online" goes on below and
  // parses as a board with the leaf "Online".
  if (after == ONLINE) {
    if (!isValidServerId(level1)) return false;
    out->kind = Topic::Server;
    out->serverId = level1;
    return true;
  }
  const size_t second = after.find('/');
  // The last test refuses an empty leaf, as in "/KCK/G/42/".
  if (second == std::string_view::npos || second == 0 || second + 1 >= after.size()) return false;
  std::string_view serial = after.substr(0, second);
  long long value = 0;
  // Characters left in serial after the number, as in "42x", refuse the topic.
  if (!takeInt(serial, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &value) ||
      !serial.empty())
    return false;
  out->kind = Topic::Board;
  out->type = level1;
  out->serialNumber = static_cast<int>(value);
  out->boardPath = topic.substr(0, std::strlen(ROOT) + 1 + first + 1 + second);
  out->leaf = after.substr(second + 1);
  return true;
}

std::string encodeDescriptor(const BoardDescriptor &d) {
  // The text before the name takes at most 104 characters (five-digit class, id and counts,
  // eleven-character version and serial), so it fits in the 128 bytes added to the name's limit.
  char text[64 + KESTRIM_TYPE_NAME_MAX + 64];
  std::snprintf(text, sizeof text,
                "class=%u id=%u version=%d serial=%d counts=%u,%u,%u,%u input=%u type=%.*s",
                d.deviceClass, d.deviceId, static_cast<int>(d.deviceVersion),
                static_cast<int>(d.serialNumber), d.counts[0], d.counts[1], d.counts[2],
                d.counts[3], static_cast<unsigned>(INPUT_FORMAT), KESTRIM_TYPE_NAME_MAX,
                d.deviceType);
  return text;
}

// Fields are gathered in v and d, and *out is assigned only at the end, so a refused text leaves
// it untouched. The literals here must match encodeDescriptor's format string, spaces included.
bool decodeDescriptor(std::string_view text, BoardDescriptor *out, const char **why) {
  const char *ignored;
  if (why == nullptr) why = &ignored;
  BoardDescriptor d{};
  long long v[9];
  const long long intMin = std::numeric_limits<int32_t>::min();
  const long long intMax = std::numeric_limits<int32_t>::max();
  // Each call consumes its part of text, and the chain stops at the first that fails. "class=20
  // id=40 version=100 serial=42 counts=3,0,0,0" fills v[0] to v[7] with 20, 40, 100, 42, 3, 0, 0,
  // 0.
  if (!take(text, "class=") || !takeInt(text, 0, 65535, &v[0]) || !take(text, " id=") ||
      !takeInt(text, 0, 65535, &v[1]) || !take(text, " version=") ||
      !takeInt(text, intMin, intMax, &v[2]) || !take(text, " serial=") ||
      !takeInt(text, intMin, intMax, &v[3]) || !take(text, " counts=") ||
      !takeInt(text, 0, 65535, &v[4]) || !take(text, ",") || !takeInt(text, 0, 65535, &v[5]) ||
      !take(text, ",") || !takeInt(text, 0, 65535, &v[6]) || !take(text, ",") ||
      !takeInt(text, 0, 65535, &v[7])) {
    *why = "a board descriptor field is missing, out of order or out of range";
    return false;
  }
  // The format of the board's Input messages: a server of another version
  // is told apart here, before any of its input is read.
  if (!take(text, " input=") || !takeInt(text, 0, 255, &v[8]) || !take(text, " type=")) {
    *why = "a board descriptor names no input format (a server of an older version?)";
    return false;
  }
  if (v[8] != INPUT_FORMAT) {
    *why = "a board descriptor names an input format this library does not read (a newer server?)";
    return false;
  }
  // What is left of text is the name, spaces included. A NUL inside it would cut the name short
  // once it is stored as a C string.
  if (text.empty() || text.size() > static_cast<size_t>(KESTRIM_TYPE_NAME_MAX) ||
      text.find('\0') != std::string_view::npos) {
    *why = "a board descriptor's type name is empty, too long or holds a NUL";
    return false;
  }
  d.deviceClass = static_cast<uint16_t>(v[0]);
  d.deviceId = static_cast<uint16_t>(v[1]);
  d.deviceVersion = static_cast<int32_t>(v[2]);
  d.serialNumber = static_cast<int32_t>(v[3]);
  for (int i = 0; i < 4; ++i) d.counts[i] = static_cast<uint16_t>(v[4 + i]);
  std::memcpy(d.deviceType, text.data(), text.size());
  d.deviceType[text.size()] = '\0';
  *out = d;
  return true;
}

std::string encodeAttached(std::string_view serverId) {
  std::string text = "1 ";
  text += serverId;
  return text;
}

// "1 " with no id is refused, since isValidServerId rejects an empty id. On failure *serverId
// keeps its former value.
bool decodeAttached(std::string_view text, std::string *serverId) {
  if (text == DETACHED) {
    serverId->clear();
    return true;
  }
  if (!take(text, "1 ") || !isValidServerId(text)) return false;
  serverId->assign(text);
  return true;
}

// value must not be empty or hold a space, because decodeRefusal ends it at the first one; why may
// hold spaces.
std::string encodeRefusal(int code, std::string_view value, std::string_view why) {
  std::string text = std::to_string(code);
  text += ' ';
  text += value;
  text += ' ';
  text += why;
  return text;
}

// The value is a set key's value, which holds no space (a number or a bit).
bool decodeRefusal(std::string_view text, Refusal *out) {
  long long code = 0;
  if (!takeInt(text, 1, 255, &code) || !take(text, " ")) return false;
  const size_t space = text.find(' ');
  // An empty value or an empty reason is refused. For "10 1 the queue is full", text is now "1 the
  // queue is full" and space is 1, giving the value "1" and the reason "the queue is full".
  if (space == 0 || space == std::string_view::npos || space + 1 >= text.size()) return false;
  out->code = static_cast<int>(code);
  out->value.assign(text.substr(0, space));
  out->why.assign(text.substr(space + 1));
  return true;
}

}  // namespace kestrim::topics
