// SPDX-License-Identifier: MIT
// Locks and events of the device core: thin wrappers over POSIX primitives.
// A lock or event is valid after its record was zero-filled and its init
// call ran; destroying one that was never initialised is harmless, so a
// record can be released whatever point its creation reached.
#pragma once

#include <pthread.h>

struct CThread_mutex_t {
  pthread_mutex_t mutex;
  int initialised;
};

// A manual-reset event: once set it stays set until reset, and every waiter
// wakes.
struct CThread_event_t {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int signalled;
  int initialised;
};

// A count of things in progress that a thread can wait to see drop to zero.
struct CThread_count_t {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int count;
  int initialised;
};

int CThread_mutex_init(CThread_mutex_t *lock);
int CThread_mutex_lock(CThread_mutex_t *lock);
int CThread_mutex_unlock(CThread_mutex_t *lock);
int CThread_mutex_destroy(CThread_mutex_t *lock);

int CThread_create_event(CThread_event_t *event);
int CThread_destroy_event(CThread_event_t *event);
int CThread_set_event(CThread_event_t *event);
int CThread_reset_event(CThread_event_t *event);
// RESULT_OK once the event is set, RESULT_TIMEOUT after milliseconds; 0 waits
// without a limit.
int CThread_wait_on_event(CThread_event_t *event, int milliseconds);

int CThread_count_init(CThread_count_t *count);
int CThread_count_destroy(CThread_count_t *count);
int CThread_count_add(CThread_count_t *count);
// Takes one off; the last one wakes the waiters. Once it returns, the caller
// no longer touches the count, so a waiter may destroy it at once.
int CThread_count_remove(CThread_count_t *count);
// Returns once the count is zero.
int CThread_count_wait_zero(CThread_count_t *count);
