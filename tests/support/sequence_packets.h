// SPDX-License-Identifier: MIT
// Gyroscope packets that carry their own sequence number, so that a test can
// tell from the rates alone whether every packet arrived, in order. Packet i
// holds i's low 16 bits as axis 0's raw rate and its high bits as axis 1's;
// axis 0 changes on every packet, so with a trigger of 0 each packet raises
// one axis 0 event.
#pragma once

#include <cstdint>
#include <string>

// Writes count packets, 0 to count - 1, as kestrim-sim --packets reads them.
bool writeSequencePackets(const std::string &path, uint32_t count);

// The sequence number of the packet that gave these decoded rates.
uint32_t sequenceOf(double axis0Rate, double axis1Rate);
