/* A backend that does nothing but the handshake, as fast as a process can:
 * it takes the start record, reads CLOCK_MONOTONIC, writes its ready record
 * in one write, and only then stores that instant in the file named by
 * BENCH_STAMP, so the stamp costs the measured path nothing. It leaves when
 * its input ends. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  char record[512];
  ssize_t got;
  while ((got = read(0, record, sizeof record)) > 0 && memchr(record, '\n', (size_t)got) == NULL) {}
  const char* port = getenv("TARVENIK_PORT");
  if (port == NULL || strcmp(port, "0") == 0) port = "40123";
  char line[128];
  const int n =
      snprintf(line, sizeof line, "{\"type\":\"ready\",\"url\":\"http://127.0.0.1:%s/\"}\n", port);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (write(1, line, (size_t)n) != n) return 1;
  const char* stamp = getenv("BENCH_STAMP");
  if (stamp != NULL) {
    FILE* f = fopen(stamp, "w");
    if (f != NULL) {
      fprintf(f, "%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
      fclose(f);
    }
  }
  char buffer[256];
  while (read(0, buffer, sizeof buffer) > 0) {}
  return 0;
}
