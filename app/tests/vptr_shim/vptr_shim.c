// Stands in front of UBSan's handlers for a type-cache miss (see CMakeLists.txt).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

typedef void (*Handler)(void* data, void* pointer, void* hash);

// Whether the sanitizer's own probe can run: it needs a pipe, as this does.
static int pipe_possible(void) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  close(fds[0]);
  close(fds[1]);
  return 1;
}

static void forward(Handler* real, const char* name, void* data, void* pointer, void* hash) {
  if (!pipe_possible()) return;
  Handler h = __atomic_load_n(real, __ATOMIC_ACQUIRE);
  if (h == NULL) {
    h = (Handler)dlsym(RTLD_NEXT, name);
    __atomic_store_n(real, h, __ATOMIC_RELEASE);
  }
  if (h != NULL) h(data, pointer, hash);
}

static Handler recoverable;
static Handler aborting;

void __ubsan_handle_dynamic_type_cache_miss(void* data, void* pointer, void* hash) {
  forward(&recoverable, "__ubsan_handle_dynamic_type_cache_miss", data, pointer, hash);
}

void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, void* pointer, void* hash) {
  forward(&aborting, "__ubsan_handle_dynamic_type_cache_miss_abort", data, pointer, hash);
}
