// SPDX-License-Identifier: MIT
// How kestrim-server publishes boards in a broker, and how remote records read
// them back: the topic layout and the text forms of its values.
//
// Every board lives under /KCK/<type>/<serial>/, where <type> is its type
// name (printable, no '/', '+' or '#', so it is one topic level) and <serial>
// its serial number in decimal:
//
//   Descriptor        retained, by the server. The board's identity and
//                     counts, one line:
//                       class=20 id=40 version=100 serial=42 counts=3,0,0,0 input=1 type=G
//                     (type last: it runs to the end and may hold spaces).
//                     input is the format of its Input messages (INPUT_FORMAT),
//                     so that a reader of another format, older or newer,
//                     refuses the board with a clear error before any input.
//   Attached          retained, by the server. "1 <server-id>" while the board
//                     is attached to that server, "0" once it is not.
//   Input             by the server, QoS 0, retained: each input packet of the
//                     board, behind a header (encodeInput) with the packet's
//                     number and the time the server read it, then the packet
//                     as the class sends it (raw bytes), so that a remote
//                     record decodes it with the class's own data callback.
//                     Each is the board's complete state. When the board
//                     attaches, the server publishes its state (the class's
//                     state packet, which has the input packet's form) here
//                     before the Descriptor and Attached, or the header alone
//                     (no packet) while its state is not known (the board
//                     sent none), so that no earlier board's packet is left.
//                     A remote record follows Input once it sees the board
//                     attached and attaches holding the first packet it gets,
//                     with its values unknown when that is the header alone,
//                     and also when the key is cleared or none comes (from a
//                     server that publishes no state).
//   Trigger/<axis>    set key (gyroscope), by clients: "%lf" of a change
//                     trigger, retained, which the server applies to the board.
//   Output/<index>    set key (PortBank), by clients: "0" or "1", retained,
//                     which the server applies to the board's output.
//   Applied/Trigger/<axis>
//                     retained, by the server: the trigger in force on the
//                     board once applied, "%lf". Remote records' stored trigger
//                     follows it. (A PortBank's outputs come back in its Input
//                     reports, so they need no applied key.)
//   Refused/<set key> by the server, QoS 1, not retained: a set it could not
//                     apply to the board, "<result code> <value> <reason>",
//                     for example "10 1 the board's command queue is full".
//                     Refused/Output with the value "*": an output command
//                     the board's socket did not take, of a set not known.
//                     Remote records report it to their error handler.
//
// Each server also has /KCK/<server-id>/Online: retained "1" while it runs and
// "0" once it has stopped. "0" is also its MQTT last will, so the broker
// publishes it if the server dies. A board is attached for a remote client
// while its Attached names a server whose Online is "1". This key has one
// level fewer than any board topic, so no type name can clash with it.
//
// Set keys are retained because the dictionary keeps them. A server that
// (re)starts applies the last trigger set for each of its boards, a setting
// the library keeps for the board. Outputs are commands to the board attached
// at the time: a server applies only the Output sets made while it follows
// the board, never a retained one, so a board that attaches later keeps its
// own outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/device_attach.h"
#include "device/value_text.h"

namespace kestrim::topics {

inline constexpr const char *ROOT = "/KCK";
inline constexpr const char *DESCRIPTOR = "Descriptor";
inline constexpr const char *ATTACHED = "Attached";
inline constexpr const char *INPUT = "Input";
inline constexpr const char *APPLIED = "Applied";
inline constexpr const char *TRIGGER = "Trigger";
inline constexpr const char *OUTPUT = "Output";
inline constexpr const char *ONLINE = "Online";
inline constexpr const char *REFUSED = "Refused";

// Input is a stream: a late packet is replaced by the next one.
inline constexpr int INPUT_QOS = 0;
// The Input published at attach (the board's state, or the header alone when
// it is not known) is not to be dropped.
inline constexpr int STATE_QOS = 1;

// "/KCK/<type>/<serial>".
std::string boardPath(std::string_view type, int serialNumber);
// "/KCK/<server-id>/Online".
std::string serverOnlineTopic(std::string_view serverId);
// A server id is one topic level of letters, digits, '.', '_' and '-'.
bool isValidServerId(std::string_view serverId);

// What a topic under /KCK/ names.
struct Topic {
  enum Kind { Other, Board, Server } kind = Other;
  std::string_view type;       // Board
  int serialNumber = 0;        // Board
  std::string_view boardPath;  // Board: "/KCK/<type>/<serial>"
  std::string_view leaf;       // Board: the rest after the path and '/', e.g. "Trigger/1"
  std::string_view serverId;   // Server
};
// Parses a topic; false for anything outside the layout (a serial number
// that is not a decimal int, an empty level, a server key that is not Online).
bool parseTopic(std::string_view topic, Topic *out);

std::string encodeDescriptor(const BoardDescriptor &descriptor);
// Strict: every field in order, numbers in range, nothing after the type
// name. Says what is wrong in *why. Does not judge the values: that is
// kestrim_checkDescriptor's work.
bool decodeDescriptor(std::string_view text, BoardDescriptor *out, const char **why);

// An Input message, little-endian:
//   0..1   "KI", so that a packet without this header (as servers before it
//          sent) is told apart
//   2      format, INPUT_FORMAT; a reader refuses any other
//   3..10  the packet's number among the board's packets since it attached
//          to the server (1, 2, ...). The state published at attach is not
//          one of them: it carries the number of the last packet it holds,
//          0 for the board's own state message, so that the next packet's
//          number follows it without a gap.
//   11..18 CLOCK_MONOTONIC nanoseconds of the server when it read the packet
//          (for the state, when it read the last message the state holds)
//   19..   the class packet
inline constexpr unsigned char INPUT_FORMAT = 1;
inline constexpr size_t INPUT_HEADER_LENGTH = 19;
struct InputHeader {
  uint64_t sequence;
  int64_t readTime;
};
// The message length, or 0 when it does not fit in capacity.
size_t encodeInput(const InputHeader &header, const unsigned char *packet, size_t length,
                   unsigned char *out, size_t capacity);
// The header and where the class packet starts; false with a sentence in
// *why for a message too short or of another format.
bool decodeInput(const unsigned char *data, size_t length, InputHeader *header,
                 const unsigned char **packet, size_t *packetLength, const char **why);

std::string encodeAttached(std::string_view serverId);  // "1 <id>"
inline constexpr const char *DETACHED = "0";
// The server id for "1 <id>", empty for "0"; false for anything else.
bool decodeAttached(std::string_view text, std::string *serverId);

// A set the server could not apply: its result code, the value set, and why.
struct Refusal {
  int code = 0;
  std::string value;
  std::string why;
};
inline constexpr const char *UNKNOWN_VALUE = "*";
std::string encodeRefusal(int code, std::string_view value, std::string_view why);
bool decodeRefusal(std::string_view text, Refusal *out);

// The values' text forms (device/value_text.h), under the topics' names too.
using kestrim::decodeBit;
using kestrim::decodeDouble;
using kestrim::decodeInt;
using kestrim::encodeDouble;

}  // namespace kestrim::topics
