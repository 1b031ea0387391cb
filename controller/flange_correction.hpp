#pragma once

namespace ArvennLink {

// Corrects the flange-board fields of a stored extended monitoring record (code 112, 1143
// bytes) in place. newFlange is what CheckNewFlange() says of the connected controller.
void ApplyFlangeBoardCorrections(unsigned char* record, bool newFlange);

} // namespace ArvennLink
