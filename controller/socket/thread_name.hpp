#pragma once

#include <pthread.h>

namespace ArvennLink {

// Names the calling thread for top, gdb and perf (at most 15 characters).
inline void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace ArvennLink
