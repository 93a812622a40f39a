// SPDX-License-Identifier: MIT
/* The pointer list from a C program that sees only the public header: build a
 * list of heap-allocated elements, walk it, search it, and empty it with the
 * elements released. Exits non-zero at the first thing that goes wrong. */
#include <stdio.h>
#include <stdlib.h>

#include "kestrim21.h"

static int failures = 0;

#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

static int sameValue(void *sought, void *held) {
  return *(int *)sought == *(int *)held;
}

static int releasedCount = 0;
static void releaseValue(void *element) {
  ++releasedCount;
  free(element);
}

static int *newValue(int value) {
  int *element = malloc(sizeof *element);
  if (element == NULL) {
    fprintf(stderr, "out of memory\n");
    exit(2);
  }
  *element = value;
  return element;
}

int main(void) {
  CListHandle list = NULL;
  CList *node;
  int i;
  int walked = 0;
  int other = 20;
  void *found = NULL;
  int *removed;

  for (i = 0; i < 5; ++i) CHECK(CList_addToList(&list, newValue(i * 10), sameValue) == RESULT_OK);

  for (node = list; node != NULL; node = node->next) {
    CHECK(*(int *)node->element == walked * 10);
    ++walked;
  }
  CHECK(walked == 5);

  /* An equal value held elsewhere finds the list's own element, and is
   * refused as a duplicate. */
  CHECK(CList_findInList(list, &other, sameValue, &found) == RESULT_OK);
  CHECK(found != NULL && found != (void *)&other && *(int *)found == 20);
  CHECK(CList_addToList(&list, &other, sameValue) == RESULT_DUPLICATE);
  other = 25;
  CHECK(CList_findInList(list, &other, sameValue, NULL) == RESULT_NOT_FOUND);

  /* Remove 20 without releasing it: the caller still owns it. */
  removed = found;
  other = 20;
  CHECK(CList_removeFromList(&list, &other, sameValue, 0, NULL) == RESULT_OK);
  CHECK(CList_findInList(list, &other, sameValue, NULL) == RESULT_NOT_FOUND);
  free(removed);

  CHECK(CList_emptyList(&list, 1, releaseValue) == RESULT_OK);
  CHECK(list == NULL);
  CHECK(releasedCount == 4);

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
