// SPDX-License-Identifier: MIT
// The readable state document of a board: one JSON object that any MQTT
// client can show, published retained at /KCK/<type>/<serial>/State, and
// that the web panel streams to its pages.
//
//   {"type":"KestrimPortBank","serial":1000,"class":"portbank","version":100,
//    "attached":true,"time":"2024-05-01T12:00:00.125Z",
//    "counts":{"inputs":8,"outputs":8,"sensors":8},
//    "inputs":[1,0,...],"outputs":[0,...],"sensors":[100,...]}
//
// A gyroscope has "counts":{"axes":3}, "rates" and "triggers" instead. time
// is when the document was made (UTC); attached false is the last state of
// a board that has gone. The values the board reports (all but the
// triggers, which the server sets) are left out while they are not known:
// a board that sent no state, before its first report.
#pragma once

#include <chrono>
#include <string>

#include "device/device_attach.h"
#include "kestrim21.h"

inline constexpr const char *STATE_DOCUMENT_KEY = "State";

// The document for the board the descriptor describes, with the values the
// handle holds; with valuesKnown false, only those the server sets.
std::string boardStateDocument(const BoardDescriptor &descriptor, CKestrimHandle handle,
                               bool valuesKnown, bool attached,
                               std::chrono::system_clock::time_point time);
