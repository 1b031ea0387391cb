#pragma once

#include <cstddef>
#include <cstring>

namespace ArvennLink {

// Copies a name or version text into a fixed field: at most N characters, the rest zero; a text
// of N characters has no terminating zero.
template <std::size_t N>
inline void CopyFixedText(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    if (text == nullptr)
        return;
    for (std::size_t i = 0; i < N && text[i] != '\0'; ++i)
        field[i] = text[i];
}

} // namespace ArvennLink
