#pragma once

namespace ArvennLink {

// The local port of the real-time channel for one draw r of rand(): r % 65535 + 12348, cut to
// 16 bits. Any value but 12347: 12348 to 65535, then 0 to 12346 after the wrap; 0 lets the
// system choose.
unsigned short UdpLocalPort(int r);

// Draws a local port: seeds the C generator with the time in seconds, as controllers and tools
// expect, and takes one draw.
unsigned short DrawUdpLocalPort();

}  // namespace ArvennLink
