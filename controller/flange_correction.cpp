/*
 * Rewrites single bytes in place; a second pass would change them again, so run it once per stored
 * record.
 */
#include "controller/flange_correction.hpp"

#include <initializer_list>

namespace ArvennLink {

void ApplyFlangeBoardCorrections(unsigned char* record, bool newFlange)
{
    if (!newFlange) {
        // Bytes from '0' (48) upwards move one on: '0' becomes '1'.
        for (int at : {1119, 1129})
            if (record[at] > 47)
                record[at] = static_cast<unsigned char>(record[at] + 1);
    }
    for (int at : {1120, 1130}) {
        if (record[at] == '1')
            record[at] = '2';
        else if (record[at] == '2')
            record[at] = '1';
    }
    record[1107] = static_cast<unsigned char>(record[1107] * 12);
}

} // namespace ArvennLink
