// SPDX-License-Identifier: MIT
#include "device/cthread.h"

#include <cerrno>
#include <ctime>

#include "kestrim21.h"

// Wraps POSIX mutexes and condition variables in records whose initialised flag is set last by
// init and tested by later operations, so using a zero-filled or destroyed record returns
// RESULT_INVALID_ARGUMENT instead of reaching pthread. Events and counts change their value under
// their own mutex, so a waiter cannot miss a change between its test and its sleep. The flag
// itself is read without a lock: init must finish before other threads use the record, and destroy
// must wait until they are done.
int CThread_mutex_init(CThread_mutex_t *lock) {
  if (lock == nullptr) return RESULT_INVALID_ARGUMENT;
  if (pthread_mutex_init(&lock->mutex, nullptr) != 0) return RESULT_UNEXPECTED;
  lock->initialised = 1;
  return RESULT_OK;
}

int CThread_mutex_lock(CThread_mutex_t *lock) {
  if (lock == nullptr || !lock->initialised) return RESULT_INVALID_ARGUMENT;
  return pthread_mutex_lock(&lock->mutex) == 0 ? RESULT_OK : RESULT_UNEXPECTED;
}

int CThread_mutex_unlock(CThread_mutex_t *lock) {
  if (lock == nullptr || !lock->initialised) return RESULT_INVALID_ARGUMENT;
  return pthread_mutex_unlock(&lock->mutex) == 0 ? RESULT_OK : RESULT_UNEXPECTED;
}

// Clearing the flag makes a second destroy do nothing. No thread may hold the lock at this point.
int CThread_mutex_destroy(CThread_mutex_t *lock) {
  if (lock == nullptr) return RESULT_INVALID_ARGUMENT;
  if (lock->initialised) pthread_mutex_destroy(&lock->mutex);
  lock->initialised = 0;
  return RESULT_OK;
}

int CThread_create_event(CThread_event_t *event) {
  if (event == nullptr) return RESULT_INVALID_ARGUMENT;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Waits measure against the monotonic clock so a clock step cannot stretch
  // or cut a time limit.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
    pthread_condattr_destroy(&attr);
    return RESULT_UNEXPECTED;
  }
  // On failure the mutex made above is released here, because initialised is not yet set and a
  // later destroy would skip it.
  if (pthread_cond_init(&event->cond, &attr) != 0) {
    pthread_condattr_destroy(&attr);
    pthread_mutex_destroy(&event->mutex);
    return RESULT_UNEXPECTED;
  }
  pthread_condattr_destroy(&attr);
  event->signalled = 0;
  event->initialised = 1;
  return RESULT_OK;
}

int CThread_destroy_event(CThread_event_t *event) {
  if (event == nullptr) return RESULT_INVALID_ARGUMENT;
  if (event->initialised) {
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
  }
  event->initialised = 0;
  return RESULT_OK;
}

int CThread_set_event(CThread_event_t *event) {
  if (event == nullptr || !event->initialised) return RESULT_INVALID_ARGUMENT;
  pthread_mutex_lock(&event->mutex);
  event->signalled = 1;
  pthread_cond_broadcast(&event->cond);
  pthread_mutex_unlock(&event->mutex);
  return RESULT_OK;
}

// A waiter woken by a set must retake the mutex before it sees signalled. If a reset gets in
// first, that waiter goes back to sleep, so a set followed at once by a reset may release nobody.
int CThread_reset_event(CThread_event_t *event) {
  if (event == nullptr || !event->initialised) return RESULT_INVALID_ARGUMENT;
  pthread_mutex_lock(&event->mutex);
  event->signalled = 0;
  pthread_mutex_unlock(&event->mutex);
  return RESULT_OK;
}

int CThread_wait_on_event(CThread_event_t *event, int milliseconds) {
  if (event == nullptr || !event->initialised || milliseconds < 0) return RESULT_INVALID_ARGUMENT;
  // One absolute deadline is fixed before the loop, so spurious wakeups do not extend the limit.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // pthread_cond_timedwait refuses nanoseconds of a full second or more, so the excess is carried.
  // 1500 ms from 10 s + 700000000 ns gives 11 s + 1200000000 ns, which becomes 12 s + 200000000
  // ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&event->mutex);
  int rc = 0;
  while (!event->signalled && rc != ETIMEDOUT) {
    rc = milliseconds == 0 ? pthread_cond_wait(&event->cond, &event->mutex)
                           : pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
  }
  // The result follows the flag, not rc, so an event set just as the limit ran out still counts as
  // RESULT_OK.
  const int signalled = event->signalled;
  pthread_mutex_unlock(&event->mutex);
  return signalled ? RESULT_OK : RESULT_TIMEOUT;
}

int CThread_count_init(CThread_count_t *count) {
  if (count == nullptr) return RESULT_INVALID_ARGUMENT;
  if (pthread_mutex_init(&count->mutex, nullptr) != 0) return RESULT_UNEXPECTED;
  // Default attributes are enough here, since waits on a count have no deadline and need no
  // particular clock.
  if (pthread_cond_init(&count->cond, nullptr) != 0) {
    pthread_mutex_destroy(&count->mutex);
    return RESULT_UNEXPECTED;
  }
  count->count = 0;
  count->initialised = 1;
  return RESULT_OK;
}

int CThread_count_destroy(CThread_count_t *count) {
  if (count == nullptr) return RESULT_INVALID_ARGUMENT;
  if (count->initialised) {
    pthread_cond_destroy(&count->cond);
    pthread_mutex_destroy(&count->mutex);
  }
  count->initialised = 0;
  return RESULT_OK;
}

int CThread_count_add(CThread_count_t *count) {
  if (count == nullptr || !count->initialised) return RESULT_INVALID_ARGUMENT;
  pthread_mutex_lock(&count->mutex);
  ++count->count;
  pthread_mutex_unlock(&count->mutex);
  return RESULT_OK;
}

// Each remove needs its own earlier add: an extra one takes the count to -1, which wakes nobody
// and which CThread_count_wait_zero does not accept as zero.
int CThread_count_remove(CThread_count_t *count) {
  if (count == nullptr || !count->initialised) return RESULT_INVALID_ARGUMENT;
  pthread_mutex_lock(&count->mutex);
  if (--count->count == 0) pthread_cond_broadcast(&count->cond);
  pthread_mutex_unlock(&count->mutex);
  return RESULT_OK;
}

// A new count is already zero, so this returns at once. An add may follow straight after the
// return, so a caller that needs the count to stay zero must stop new adds first.
int CThread_count_wait_zero(CThread_count_t *count) {
  if (count == nullptr || !count->initialised) return RESULT_INVALID_ARGUMENT;
  pthread_mutex_lock(&count->mutex);
  while (count->count != 0) pthread_cond_wait(&count->cond, &count->mutex);
  pthread_mutex_unlock(&count->mutex);
  return RESULT_OK;
}
