#pragma once

#include <pthread.h>

#include <cstring>

namespace ArvennLink {

// Names the calling thread for top, gdb and perf. The kernel keeps 15 characters; a longer name
// is cut there rather than refused.
inline void NameThisThread(const char* name)
{
    char kept[16] = {};
    std::memcpy(kept, name, strnlen(name, sizeof kept - 1));
    pthread_setname_np(pthread_self(), kept);
}

}  // namespace ArvennLink
