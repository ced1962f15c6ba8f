/* A native producer written against the C interface only: strovane_c_producer <tx> <frames>
 * <width> <height> [latest]. Each frame's pixels follow test_pixel(), its metadata names the
 * frame. Prints "sent <n>" after the last submit and closes once the receiver has gone.
 * Exits 1 with "error <text>". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zyr_strovane_producer.h"

static unsigned char test_pixel(unsigned long long frame, unsigned row, unsigned byte) {
  return (unsigned char)(frame * 31u + row * 7u + byte * 3u);
}

static int fail(zyr_strovane_client* client, const char* text) {
  printf("error %s\n", text);
  fflush(stdout);
  zyr_strovane_close(client);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 5) return fail(NULL, "usage: strovane_c_producer <tx> <frames> <width> <height> [latest]");
  unsigned long long frames = strtoull(argv[2], NULL, 10);
  unsigned width = (unsigned)strtoul(argv[3], NULL, 10);
  unsigned height = (unsigned)strtoul(argv[4], NULL, 10);
  int latest = argc > 5 && strcmp(argv[5], "latest") == 0;
  char error[512];
  zyr_strovane_connect_options options = {NULL, 5000, NULL, NULL};
  zyr_strovane_client* client = zyr_strovane_connect_with_options(argv[1], &options, error, sizeof error);
  if (client == NULL) return fail(NULL, error);

  size_t stride = (size_t)width * 4 + 8; /* padded source rows */
  unsigned char* pixels = malloc(stride * height);
  zyr_strovane_activity* activity = malloc(sizeof *activity);
  if (pixels == NULL || activity == NULL) return fail(client, "out of memory");
  unsigned long long sent = 0;
  while (sent < frames) {
    zyr_strovane_surface* surface = zyr_strovane_acquire(client, width, height);
    if (surface == NULL) {
      if (zyr_strovane_poll(client, 20, activity) < 0) return fail(client, activity->text);
      continue;
    }
    unsigned long long id = sent + 1;
    for (unsigned row = 0; row < height; ++row) {
      for (unsigned byte = 0; byte < width * 4; ++byte) pixels[row * stride + byte] = test_pixel(id, row, byte);
    }
    char metadata[64];
    snprintf(metadata, sizeof metadata, "{\"frame\":%llu}", id);
    if (!zyr_strovane_write_bgra(surface, pixels, stride)) return fail(client, "write");
    int ok = latest ? zyr_strovane_submit_latest(client, surface, id, metadata)
                    : zyr_strovane_submit(client, surface, id, metadata);
    if (!ok) return fail(client, "submit");
    ++sent;
  }
  printf("sent %llu\n", sent);
  fflush(stdout);
  /* Keep answering RELEASEs (a queued latest frame goes out on one) until the receiver ends. */
  while (zyr_strovane_poll(client, 100, activity) >= 0) {
  }
  zyr_strovane_close(client);
  free(pixels);
  free(activity);
  return 0;
}
