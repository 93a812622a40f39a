// SPDX-License-Identifier: MIT
// The library's singly linked list of caller-owned element pointers.
#include "ckestrimlist.h"

#include <cstdlib>

void *clist_mallocNode(std::size_t size) {
  return std::malloc(size);
}

CListAllocateFn clist_allocateNode = clist_mallocNode;

namespace {

// The first node whose element compare calls the same as element, or null.
// The caller's element always goes first, the held one second.
CList *findNode(CList *node, void *element, CListCompareFn compare) {
  for (; node != nullptr; node = node->next) {
    if (compare(element, node->element) != 0) return node;
  }
  return nullptr;
}

// Releases an unlinked node, and its element first when asked to: the element
// is read from the node, so the node must outlive that call.
void releaseNode(CList *node, int freeElement, CListFreeFn freeFn) {
  if (freeElement != 0 && node->element != nullptr) freeFn(node->element);
  std::free(node);
}

}  // namespace

extern "C" {

KESTRIM21_API int CList_findInList(CListHandle list, void *element, CListCompareFn compare,
                                   void **found) {
  if (element == nullptr) return RESULT_INVALID_ARGUMENT;
  CList *node = findNode(list, element, compare);
  if (node == nullptr) return RESULT_NOT_FOUND;
  if (found != nullptr) *found = node->element;
  return RESULT_OK;
}

KESTRIM21_API int CList_addToList(CListHandle *list, void *element, CListCompareFn compare) {
  if (list == nullptr || element == nullptr) return RESULT_INVALID_ARGUMENT;
  // With element known to be non-null, a search can only match or miss, so
  // the duplicate check needs no other result.
  if (findNode(*list, element, compare) != nullptr) return RESULT_DUPLICATE;

  auto *node = static_cast<CList *>(clist_allocateNode(sizeof(CList)));
  if (node == nullptr) return RESULT_NO_MEMORY;
  node->next = nullptr;
  node->element = element;

  // No tail pointer is kept: walk to the last link, which is the handle
  // itself for an empty list.
  CList **link = list;
  while (*link != nullptr) link = &(*link)->next;
  *link = node;
  return RESULT_OK;
}

KESTRIM21_API int CList_removeFromList(CListHandle *list, void *element, CListCompareFn compare,
                                       int freeElement, CListFreeFn freeFn) {
  if (list == nullptr || element == nullptr) return RESULT_INVALID_ARGUMENT;
  CList *head = *list;
  if (head == nullptr) return RESULT_OK;

  // A matching head is removed alone: the nodes behind it are not examined.
  if (compare(element, head->element) != 0) {
    *list = head->next;
    releaseNode(head, freeElement, freeFn);
    return RESULT_OK;
  }

  // Past the head, every matching node goes, so a comparator that calls
  // several held elements the same loses all of them here.
  CList *previous = head;
  for (CList *node = head->next; node != nullptr; node = previous->next) {
    if (compare(element, node->element) != 0) {
      previous->next = node->next;
      releaseNode(node, freeElement, freeFn);
    } else {
      previous = node;
    }
  }
  return RESULT_OK;
}

KESTRIM21_API int CList_emptyList(CListHandle *list, int freeElements, CListFreeFn freeFn) {
  if (list == nullptr) return RESULT_INVALID_ARGUMENT;
  CList *node = *list;
  while (node != nullptr) {
    CList *next = node->next;
    releaseNode(node, freeElements, freeFn);
    node = next;
  }
  *list = nullptr;
  return RESULT_OK;
}

}  // extern "C"
