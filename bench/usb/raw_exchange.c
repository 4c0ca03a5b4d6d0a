/* The floor of one exchange on the real stack: the status request written
 * and its answer read with hidapi alone, in a loop, as plain C.
 *
 *   raw-exchange SERIAL COUNT [plain|drain|clock|costs]
 *
 * plain: hid_write + hid_read_timeout; drain: a zero-time-out read before
 * each request, as the addon empties the input queue; clock: that and three
 * reads of the fine monotonic clock, as many as the addon's deadline checks
 * made per exchange before they read the coarse one. Prints one JSON line:
 * {"ok":N,"elapsedNs":T,"mode":"..."}. costs: no exchange; the nanoseconds of one read of the fine
 * and of the coarse monotonic clock, and of one zero-time-out read of an empty queue, each over
 * COUNT x 10 calls. */
#define _POSIX_C_SOURCE 200809L
#include <hidapi/hidapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long coarseNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static hid_device* openOnce(const char* serial) {
  wchar_t wanted[64];
  if (mbstowcs(wanted, serial, 63) == (size_t)-1) return NULL;
  wanted[63] = 0;
  struct hid_device_info* all = hid_enumerate(0, 0);
  hid_device* found = NULL;
  for (struct hid_device_info* d = all; d != NULL && found == NULL; d = d->next)
    if (d->serial_number != NULL && wcscmp(d->serial_number, wanted) == 0)
      found = hid_open_path(d->path);
  hid_free_enumeration(all);
  return found;
}

/* The contestant before may have closed the box a moment ago. */
static hid_device* openBySerial(const char* serial) {
  for (int i = 0; i < 100; i++) {
    hid_device* dev = openOnce(serial);
    if (dev != NULL) return dev;
    struct timespec pause = {0, 50 * 1000000L};
    nanosleep(&pause, NULL);
  }
  return NULL;
}

static void costs(hid_device* dev, int calls) {
  unsigned char in[64];
  volatile long long sink = 0;
  long long t0 = nowNs();
  for (int i = 0; i < calls; i++) sink += nowNs();
  long long t1 = nowNs();
  for (int i = 0; i < calls; i++) sink += coarseNs();
  long long t2 = nowNs();
  int queued = 0;
  for (int i = 0; i < calls; i++) queued += hid_read_timeout(dev, in, sizeof in, 0) > 0;
  long long t3 = nowNs();
  printf(
      "{\"ok\":%d,\"mode\":\"costs\",\"clockNs\":%.1f,\"coarseClockNs\":%.1f,"
      "\"zeroTimeoutReadNs\":%.1f,\"queued\":%d}\n",
      calls, (double)(t1 - t0) / calls, (double)(t2 - t1) / calls, (double)(t3 - t2) / calls,
      queued);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: raw-exchange SERIAL COUNT [plain|drain|clock]\n");
    return 2;
  }
  const int count = atoi(argv[2]);
  const char* mode = argc > 3 ? argv[3] : "plain";
  const int drain = strcmp(mode, "plain") != 0;
  const int clocks = strcmp(mode, "clock") == 0 ? 3 : 0;
  if (hid_init() != 0) return 1;
  hid_device* dev = openBySerial(argv[1]);
  if (dev == NULL) {
    printf("{\"ok\":0,\"error\":\"cannot open the box\"}\n");
    return 1;
  }
  if (strcmp(mode, "costs") == 0) {
    costs(dev, count * 10);
    hid_close(dev);
    hid_exit();
    return 0;
  }
  unsigned char out[64], in[64];
  volatile long long sink = 0;
  int ok = 0;
  long long start = 0;
  for (int i = -100; i < count; i++) { /* 100 exchanges of warm-up first */
    if (i == 0) start = nowNs();
    if (drain)
      while (hid_read_timeout(dev, in, sizeof in, 0) > 0) {
      }
    for (int c = 0; c < clocks; c++) sink += nowNs();
    memset(out, 0, sizeof out);
    out[0] = 1;
    out[1] = 27; /* status */
    out[2] = (unsigned char)i;
    if (hid_write(dev, out, sizeof out) != (int)sizeof out) break;
    if (hid_read_timeout(dev, in, sizeof in, 2000) != (int)sizeof in) break;
    if (i >= 0) ok++;
  }
  const long long elapsed = nowNs() - start;
  hid_close(dev);
  hid_exit();
  printf("{\"ok\":%d,\"elapsedNs\":%lld,\"mode\":\"%s\"}\n", ok, elapsed, mode);
  return ok == count ? 0 : 1;
}
