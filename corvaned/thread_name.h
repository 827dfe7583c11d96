// Names the calling thread, as top -H, ps -L, perf and gdb show it, so that
// an operator can tell the check workers from the result stage at a glance.
// Linux keeps 15 bytes of a name; a longer one is cut. Failing to name a
// thread changes nothing else, so failures are ignored.
#ifndef CORVANED_THREAD_NAME_H_
#define CORVANED_THREAD_NAME_H_

#include <pthread.h>

#include <string>

namespace corvaned {

inline void name_this_thread(std::string name) {
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace corvaned

#endif  // CORVANED_THREAD_NAME_H_
