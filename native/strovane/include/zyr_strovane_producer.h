/* The producer's side of a strovane channel: connect to a receiver's endpoint text, obtain
 * shared surfaces within the receiver's byte grants, upload BGRA pixels, submit frames, read
 * the receiver's packets and close. Every function tolerates NULL client and surface pointers.
 *
 * Threads: after connecting, acquire, write, submit, submit_latest, discard, trim and send may
 * be called from any thread while one thread polls (GRANT and RELEASE take effect only through
 * a poll); interrupt from any thread at any time; close last, when no other call is running. */
#ifndef ZYR_STROVANE_PRODUCER_H
#define ZYR_STROVANE_PRODUCER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Exported by the shared-surface add-on; the Windows add-on exports none of them. */
#if defined(_WIN32) || !defined(__GNUC__)
#define ZYR_STROVANE_API
#else
#define ZYR_STROVANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zyr_strovane_client zyr_strovane_client;
typedef struct zyr_strovane_surface zyr_strovane_surface;

typedef struct zyr_strovane_connect_options {
  void* device;           /* must be NULL with shared surfaces */
  uint32_t timeout_ms;    /* > 0 */
  void* user_data;        /* passed to cancelled */
  int (*cancelled)(void* user_data); /* may be NULL; nonzero cancels the attempt */
} zyr_strovane_connect_options;

typedef struct zyr_strovane_activity {
  int32_t result; /* 1 message in text, 0 nothing, -1 closed or failed (text: the failure, or empty) */
  char text[16384];
} zyr_strovane_activity;

/* NULL on failure, with the text in error (cut to error_len - 1 bytes and NUL-terminated). */
ZYR_STROVANE_API zyr_strovane_client* zyr_strovane_connect(const char* endpoint, char* error, size_t error_len);
ZYR_STROVANE_API zyr_strovane_client* zyr_strovane_connect_with_device(const char* endpoint, void* device, char* error,
                                                                       size_t error_len);
ZYR_STROVANE_API zyr_strovane_client* zyr_strovane_connect_with_options(const char* endpoint,
                                                                        const zyr_strovane_connect_options* options,
                                                                        char* error, size_t error_len);

/* A surface of exactly this size for the caller, or NULL: poll and retry (a grant is awaited or
 * the budget is in use), unless the next poll reports a failure. */
ZYR_STROVANE_API zyr_strovane_surface* zyr_strovane_acquire(zyr_strovane_client* client, uint32_t width,
                                                            uint32_t height);
ZYR_STROVANE_API int zyr_strovane_write_bgra(zyr_strovane_surface* surface, const void* pixels, size_t stride);
ZYR_STROVANE_API int zyr_strovane_write_bgra_with_timeout(zyr_strovane_surface* surface, const void* pixels,
                                                          size_t stride, uint32_t timeout_ms);
ZYR_STROVANE_API int zyr_strovane_submit(zyr_strovane_client* client, zyr_strovane_surface* surface,
                                         uint64_t frame_id, const char* metadata);
/* Sends while fewer than max(1, maxFrames - 1) frames are in flight; otherwise keeps it as the
 * one queued frame, replacing an older queued one. */
ZYR_STROVANE_API int zyr_strovane_submit_latest(zyr_strovane_client* client, zyr_strovane_surface* surface,
                                                uint64_t frame_id, const char* metadata);
ZYR_STROVANE_API void zyr_strovane_discard(zyr_strovane_client* client, zyr_strovane_surface* surface);
ZYR_STROVANE_API int zyr_strovane_trim(zyr_strovane_client* client);
/* Blocks at most min(timeout_ms, 100) ms. */
ZYR_STROVANE_API int zyr_strovane_poll_activity(zyr_strovane_client* client, uint32_t timeout_ms,
                                                zyr_strovane_activity* activity, bool* received);
ZYR_STROVANE_API int zyr_strovane_poll(zyr_strovane_client* client, uint32_t timeout_ms,
                                       zyr_strovane_activity* activity);
ZYR_STROVANE_API int zyr_strovane_send(zyr_strovane_client* client, const char* json);
ZYR_STROVANE_API void zyr_strovane_interrupt(zyr_strovane_client* client);
ZYR_STROVANE_API void zyr_strovane_close(zyr_strovane_client* client);

/* Stored objects, no reference added. */
ZYR_STROVANE_API void* zyr_strovane_surface_native(zyr_strovane_surface* surface);
ZYR_STROVANE_API void* zyr_strovane_surface_shared_handle(zyr_strovane_surface* surface);
ZYR_STROVANE_API void* zyr_strovane_surface_keyed_mutex(zyr_strovane_surface* surface);
ZYR_STROVANE_API void* zyr_strovane_device(zyr_strovane_client* client);

#ifdef __cplusplus
}
#endif

#endif
