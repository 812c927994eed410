// Stands in front of UBSan's handlers for a type-cache miss (see CMakeLists.txt).
//
// The sanitizer's check opens a pipe of its own to read the object. Probing for room first
// and then letting it open that pipe left a gap in which another thread (an accept, say)
// could take the last descriptors, and the check then reported a valid object as having an
// invalid vptr. So the shim keeps a pipe ready, checks one object at a time, and hands that
// pipe to the check when it asks for one.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef void (*Handler)(void* data, void* pointer, void* hash);

static pthread_mutex_t check_lock = PTHREAD_MUTEX_INITIALIZER;
// Held under check_lock; -1 when the check has used it and none could be opened since.
static int reserve[2] = {-1, -1};
static __thread int in_check;

// The sanitizer's check calls pipe() and closes both ends itself; every other caller gets
// a fresh pipe as from libc.
int pipe(int fds[2]) {
  if (in_check && reserve[0] >= 0) {
    fds[0] = reserve[0];
    fds[1] = reserve[1];
    reserve[0] = reserve[1] = -1;
    return 0;
  }
  return (int)syscall(SYS_pipe2, fds, 0);
}

static void forward(Handler* real, const char* name, void* data, void* pointer, void* hash) {
  pthread_mutex_lock(&check_lock);
  if (reserve[0] < 0 && pipe2(reserve, O_CLOEXEC) != 0) {
    // No descriptor to spare: the check is skipped, or it would fail on a valid object.
    reserve[0] = reserve[1] = -1;
    pthread_mutex_unlock(&check_lock);
    return;
  }
  Handler h = __atomic_load_n(real, __ATOMIC_ACQUIRE);
  if (h == NULL) {
    h = (Handler)dlsym(RTLD_NEXT, name);
    __atomic_store_n(real, h, __ATOMIC_RELEASE);
  }
  in_check = 1;
  if (h != NULL) h(data, pointer, hash);
  in_check = 0;
  pthread_mutex_unlock(&check_lock);
}

static Handler recoverable;
static Handler aborting;

void __ubsan_handle_dynamic_type_cache_miss(void* data, void* pointer, void* hash) {
  forward(&recoverable, "__ubsan_handle_dynamic_type_cache_miss", data, pointer, hash);
}

void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, void* pointer, void* hash) {
  forward(&aborting, "__ubsan_handle_dynamic_type_cache_miss_abort", data, pointer, hash);
}
