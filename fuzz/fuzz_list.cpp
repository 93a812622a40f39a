// SPDX-License-Identifier: MIT
// Drives the pointer list with a byte stream of finds, adds, removes and
// empties, under comparators that change between calls (so that several
// held elements may compare the same), with allocations that fail on
// demand, and checks every result, every released element and the whole
// list after each call against a plain vector.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ckestrimlist.h"

namespace {

#define check(condition) ((condition) ? void() : fail(__LINE__, #condition))

[[noreturn]] void fail(int line, const char *condition) {
  std::fprintf(stderr, "fuzz_list.cpp:%d: invariant broken: %s\n", line, condition);
  std::abort();
}

struct Element {
  int key;
};

// Sixteen elements, with keys that collide, so that distinct elements can be
// the same under a key comparator.
Element pool[16];

enum class Sameness { Identity, Key, KeyParity, Everything, Nothing };
Sameness sameness = Sameness::Identity;
// The element the running call was given: a comparator always gets it first.
void *sought = nullptr;
std::vector<void *> model;

bool same(void *a, void *b) {
  const auto *x = static_cast<Element *>(a);
  const auto *y = static_cast<Element *>(b);
  switch (sameness) {
    case Sameness::Identity:
      return x == y;
    case Sameness::Key:
      return x->key == y->key;
    case Sameness::KeyParity:
      return (x->key & 1) == (y->key & 1);
    case Sameness::Everything:
      return true;
    case Sameness::Nothing:
      return false;
  }
  return false;
}

int compare(void *caller, void *held) {
  check(caller == sought);
  check(held != nullptr && std::find(model.begin(), model.end(), held) != model.end());
  return same(caller, held) ? 1 : 0;
}

std::vector<void *> released;

void release(void *element) {
  check(element != nullptr);
  released.push_back(element);
}

void *failingAllocate(std::size_t) {
  return nullptr;
}

void checkList(CListHandle list) {
  size_t i = 0;
  for (CList *node = list; node != nullptr; node = node->next, ++i) {
    check(i < model.size());
    check(node->element == model[i]);
  }
  check(i == model.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (int i = 0; i < 16; ++i) pool[i].key = i % 6;
  model.clear();
  CListHandle list = nullptr;

  // Each call is two bytes: an operation and its operand.
  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t op = data[i];
    const uint8_t operand = data[i + 1];
    // Operand bits: element (low four), a null element (0x10), flags (0x20,
    // 0x40), a null list address (0x80).
    void *element = (operand & 0x10) ? nullptr : &pool[operand & 0x0f];
    const bool flag = (operand & 0x20) != 0;
    const bool other = (operand & 0x40) != 0;
    const bool noList = (operand & 0x80) != 0;
    sought = element;
    released.clear();
    int rc;
    switch (op % 6) {
      case 0: {  // find; "other" leaves found null
        void *found = &pool[0];
        void **out = other ? nullptr : &found;
        rc = CList_findInList(list, element, compare, out);
        if (element == nullptr) {
          check(rc == RESULT_INVALID_ARGUMENT && found == &pool[0]);
          break;
        }
        auto hit =
            std::find_if(model.begin(), model.end(), [&](void *h) { return same(element, h); });
        if (hit == model.end()) {
          check(rc == RESULT_NOT_FOUND && found == &pool[0]);
        } else {
          check(rc == RESULT_OK);
          check(found == (other ? &pool[0] : *hit));
        }
        break;
      }
      case 1: {  // add; "flag" makes the node allocation fail
        if (flag) clist_allocateNode = failingAllocate;
        rc = CList_addToList(noList ? nullptr : &list, element, compare);
        clist_allocateNode = clist_mallocNode;
        const bool held =
            element != nullptr &&
            std::any_of(model.begin(), model.end(), [&](void *h) { return same(element, h); });
        if (noList || element == nullptr)
          check(rc == RESULT_INVALID_ARGUMENT);
        else if (held)
          check(rc == RESULT_DUPLICATE);
        else if (flag)
          check(rc == RESULT_NO_MEMORY);
        else {
          check(rc == RESULT_OK);
          model.push_back(element);
        }
        break;
      }
      case 2: {  // remove; "flag" releases, "other" passes a null free function without it
        CListFreeFn freeFn = (other && !flag) ? nullptr : release;
        rc = CList_removeFromList(noList ? nullptr : &list, element, compare, flag, freeFn);
        if (noList || element == nullptr) {
          check(rc == RESULT_INVALID_ARGUMENT && released.empty());
          break;
        }
        check(rc == RESULT_OK);
        std::vector<void *> removed;
        if (!model.empty() && same(element, model.front())) {
          removed.push_back(model.front());
          model.erase(model.begin());
        } else if (!model.empty()) {
          for (auto it = model.begin() + 1; it != model.end();) {
            if (same(element, *it)) {
              removed.push_back(*it);
              it = model.erase(it);
            } else {
              ++it;
            }
          }
        }
        check(released == (flag ? removed : std::vector<void *>{}));
        break;
      }
      case 3: {  // empty
        CListFreeFn freeFn = (other && !flag) ? nullptr : release;
        rc = CList_emptyList(noList ? nullptr : &list, flag, freeFn);
        if (noList) {
          check(rc == RESULT_INVALID_ARGUMENT && released.empty());
          break;
        }
        check(rc == RESULT_OK && list == nullptr);
        check(released == (flag ? model : std::vector<void *>{}));
        model.clear();
        break;
      }
      default:  // the comparator for the calls that follow
        sameness = static_cast<Sameness>(operand % 5);
        break;
    }
    checkList(list);
  }
  CList_emptyList(&list, 0, nullptr);
  sameness = Sameness::Identity;
  return 0;
}
