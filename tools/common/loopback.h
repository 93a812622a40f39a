// SPDX-License-Identifier: MIT
// TCP on 127.0.0.1, for starting a broker on a port of its own.
#pragma once

namespace kestrim::tooling {

// A port on 127.0.0.1 that nothing listens on right now, or 0.
int freeLoopbackPort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool acceptsConnections(int port);

}  // namespace kestrim::tooling
