// A test helper loaded with LD_PRELOAD: moves the wall clock of a process by the number of seconds
// written (as decimal text) at the start of the file that CLOCK_SHIFT_FILE names. The file is mapped once
// and read at every call, so a test changes the shift of a running process by overwriting the file in
// place (never by truncating or replacing it). Without the variable or the file the clock is left alone.
// Monotonic clocks are never moved.
// The real clock is read with the system call itself rather than through dlsym(RTLD_NEXT): a program with
// a statically linked sanitizer runtime (clang's) reads the clock while that runtime starts, and dlsym
// would allocate through it before it is ready.
#define _GNU_SOURCE
#include <sys/syscall.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum { kMapBytes = 32 };
static const volatile char* shift_text;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void setup(void) {
  const char* path = getenv("CLOCK_SHIFT_FILE");
  if (path == NULL) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (lseek(fd, 0, SEEK_END) >= kMapBytes) {
    void* m = mmap(NULL, kMapBytes, PROT_READ, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) shift_text = (const volatile char*)m;
  }
  close(fd);
}

static long long shift_seconds(void) {
  if (shift_text == NULL) return 0;
  long long v = 0;
  int i = 0, neg = 0;
  if (shift_text[0] == '-') neg = 1, i = 1;
  for (; i < kMapBytes && shift_text[i] >= '0' && shift_text[i] <= '9'; ++i) v = v * 10 + (shift_text[i] - '0');
  return neg ? -v : v;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  pthread_once(&once, setup);
  int r = (int)syscall(SYS_clock_gettime, id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift_seconds();
  return r;
}

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  struct timespec ts;
  int r = clock_gettime(CLOCK_REALTIME, &ts);
  if (r == 0 && tv != NULL) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return r;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}
