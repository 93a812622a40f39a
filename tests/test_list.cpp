// SPDX-License-Identifier: MIT
// The pointer list: find, duplicate-refusing add, remove and empty, run as
// tables of cases over a few named elements.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ckestrimlist.h"
#include "kestrim21.h"

namespace {

// Elements have two kinds of equality here: the comparators mostly go by name, while the
// expectations compare addresses.
struct Element {
  const char *name;
};

// Static objects, so they outlive each list that points to them and must not be passed to a real
// free function.
Element P{"P"}, Q{"Q"}, R{"R"}, S{"S"};
// Equal to Q by name but a different object, so a test can tell whether the
// list hands back the held element or the sought one.
Element twinQ{"Q"};

// Returns nonzero for a match, the reverse of strcmp, as the list's comparators do.
int sameName(void *sought, void *held) {
  return std::strcmp(static_cast<Element *>(sought)->name, static_cast<Element *>(held)->name) == 0;
}
// Matches whatever it is given, which shows what the list does with a match regardless of names or
// of which element was sought.
int alwaysSame(void *, void *) {
  return 1;
}
// Calls every element the same except P, the head of the fixtures that use it.
int allButP(void *, void *held) {
  // Looks at the held element's address and ignores the sought one. On P, Q, R it gives 0, 1, 1: a
  // miss at the head, then matches.
  return held != &P;
}

// Global because the release callback receives the element and no context. It outlives a single
// test or table row, so it has to be cleared before each use.
std::vector<Element *> released;
void recordRelease(void *element) {
  released.push_back(static_cast<Element *>(element));
}

using Elements = std::vector<Element *>;

std::string names(const Elements &elements) {
  std::string text;
  for (Element *e : elements) text += e->name;
  return text;
}

// Follows next until null, so it would not return on a list whose last node is not terminated. The
// result holds addresses, so comparing it with an expected vector tells twinQ from Q.
Elements walk(CListHandle list) {
  Elements elements;
  for (CList *node = list; node != nullptr; node = node->next) {
    elements.push_back(static_cast<Element *>(node->element));
  }
  return elements;
}

// A list built through the operation under test; it frees its nodes (never
// the elements, which are static) when the test ends.
struct List {
  // Must start as null, which is how the list functions see an empty list; the first add then
  // stores the head node here.
  CListHandle head = nullptr;

  // The elements need distinct names, since a repeat would be refused as a duplicate and fail the
  // check. EXPECT is used because the ASSERT macros return from the function and can't be used in
  // a constructor.
  explicit List(const Elements &elements) {
    for (Element *e : elements) EXPECT_EQ(CList_addToList(&head, e, sameName), RESULT_OK);
  }
  // Also works when the test has already emptied the list, because emptying a null head is
  // accepted.
  ~List() { CList_emptyList(&head, 0, nullptr); }
  // A copy would share the nodes, and both destructors would free them.
  List(const List &) = delete;
  List &operator=(const List &) = delete;
};

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override { released.clear(); }
};

TEST_F(ListTest, AddingToAnEmptyListKeepsInsertionOrder) {
  List list({&P, &Q, &R});
  EXPECT_EQ(names(walk(list.head)), "PQR");
  EXPECT_EQ(list.head->element, &P);
  EXPECT_EQ(list.head->next->next->next, nullptr);
}

struct AddCase {
  const char *name;
  Elements before;
  Element *element;
  CListCompareFn compare;
  int result;
  Elements after;
};

TEST_F(ListTest, AddTable) {
  // The comparator alone decides what a duplicate is: Q is refused next to P when alwaysSame is
  // used, though their names differ.
  const AddCase cases[] = {
      {"first element becomes the head", {}, &P, sameName, RESULT_OK, {&P}},
      {"appended at the tail", {&P, &Q}, &R, sameName, RESULT_OK, {&P, &Q, &R}},
      {"equal to a held element is refused",
       {&P, &Q, &R},
       &twinQ,
       sameName,
       RESULT_DUPLICATE,
       {&P, &Q, &R}},
      {"the very same element is refused",
       {&P, &Q, &R},
       &R,
       sameName,
       RESULT_DUPLICATE,
       {&P, &Q, &R}},
      {"a comparator that calls all the same refuses",
       {&P},
       &Q,
       alwaysSame,
       RESULT_DUPLICATE,
       {&P}},
  };
  for (const AddCase &c : cases) {
    SCOPED_TRACE(c.name);
    List list(c.before);
    CList *headBefore = list.head;
    EXPECT_EQ(CList_addToList(&list.head, c.element, c.compare), c.result);
    EXPECT_EQ(walk(list.head), c.after);
    // Adding to a list that has elements must not move its head. An empty list is left out, as its
    // head changes from null to the new node.
    if (!c.before.empty()) {
      EXPECT_EQ(list.head, headBefore);
    }
  }
}

struct FindCase {
  const char *name;
  Elements list;
  Element *element;
  CListCompareFn compare;
  int result;
  Element *found;  // what *found holds afterwards; the sentinel on a miss
};

// It is in no list, so finding it still in the output shows that a miss wrote nothing there. A
// null start could not tell an untouched output from one set to null.
Element sentinel{"sentinel"};

TEST_F(ListTest, FindTable) {
  const FindCase cases[] = {
      {"held element", {&P, &Q, &R}, &Q, sameName, RESULT_OK, &Q},
      {"hands back the held element, not the sought one",
       {&P, &Q, &R},
       &twinQ,
       sameName,
       RESULT_OK,
       &Q},
      {"the first of several matches", {&P, &Q, &R}, &S, alwaysSame, RESULT_OK, &P},
      {"the first match past the head", {&P, &Q, &R}, &S, allButP, RESULT_OK, &Q},
      {"absent element", {&P, &Q, &R}, &S, sameName, RESULT_NOT_FOUND, &sentinel},
      {"empty list", {}, &P, alwaysSame, RESULT_NOT_FOUND, &sentinel},
  };
  for (const FindCase &c : cases) {
    SCOPED_TRACE(c.name);
    List list(c.list);
    void *found = &sentinel;
    EXPECT_EQ(CList_findInList(list.head, c.element, c.compare, &found), c.result);
    EXPECT_EQ(found, c.found);
    // Without somewhere to store the match only the result comes back.
    EXPECT_EQ(CList_findInList(list.head, c.element, c.compare, nullptr), c.result);
    // A search, whether it hits or misses, leaves the list as it was.
    EXPECT_EQ(walk(list.head), c.list);
  }
}

struct RemoveCase {
  const char *name;
  Elements before;
  Element *element;
  CListCompareFn compare;
  int freeElement;
  CListFreeFn freeFn;
  Elements after;
  Elements released;
};

TEST_F(ListTest, RemoveTable) {
  // The head is treated differently from the rest. If it matches, it is removed and the search
  // ends: alwaysSame on P, Q, R leaves Q, R. If it misses, the whole remainder is scanned: allButP
  // on P, Q, R, S leaves P and releases Q, R, S in that order.
  const RemoveCase cases[] = {
      {"middle", {&P, &Q, &R}, &Q, sameName, 1, recordRelease, {&P, &R}, {&Q}},
      {"head: its successor becomes the head",
       {&P, &Q, &R},
       &P,
       sameName,
       1,
       recordRelease,
       {&Q, &R},
       {&P}},
      {"tail", {&P, &Q, &R}, &R, sameName, 1, recordRelease, {&P, &Q}, {&R}},
      {"by an equal element", {&P, &Q, &R}, &twinQ, sameName, 1, recordRelease, {&P, &R}, {&Q}},
      {"absent element changes nothing",
       {&P, &Q, &R},
       &S,
       sameName,
       1,
       recordRelease,
       {&P, &Q, &R},
       {}},
      {"empty list", {}, &P, alwaysSame, 1, recordRelease, {}, {}},
      {"the only element", {&P}, &P, sameName, 1, recordRelease, {}, {&P}},
      {"without releasing, freeFn may be null",
       {&P, &Q, &R},
       &Q,
       sameName,
       0,
       nullptr,
       {&P, &R},
       {}},
      {"a matching head is removed alone",
       {&P, &Q, &R},
       &S,
       alwaysSame,
       1,
       recordRelease,
       {&Q, &R},
       {&P}},
      {"past a head that misses, every match goes",
       {&P, &Q, &R, &S},
       &S,
       allButP,
       1,
       recordRelease,
       {&P},
       {&Q, &R, &S}},
  };
  for (const RemoveCase &c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each row has to drop what the previous one released.
    released.clear();
    // The fixtures are built with sameName; only the removal uses c.compare.
    List list(c.before);
    // Removing an element that is absent, or removing from an empty list, is also RESULT_OK.
    EXPECT_EQ(CList_removeFromList(&list.head, c.element, c.compare, c.freeElement, c.freeFn),
              RESULT_OK);
    EXPECT_EQ(walk(list.head), c.after);
    EXPECT_EQ(released, c.released);
  }
}

struct EmptyCase {
  const char *name;
  Elements before;
  int freeElements;
  CListFreeFn freeFn;
  Elements released;
};

TEST_F(ListTest, EmptyTable) {
  const EmptyCase cases[] = {
      {"releases every element once, head to tail", {&P, &Q, &R}, 1, recordRelease, {&P, &Q, &R}},
      {"without releasing, freeFn may be null", {&P, &Q, &R}, 0, nullptr, {}},
      {"an empty list", {}, 1, recordRelease, {}},
  };
  for (const EmptyCase &c : cases) {
    SCOPED_TRACE(c.name);
    released.clear();
    List list(c.before);
    EXPECT_EQ(CList_emptyList(&list.head, c.freeElements, c.freeFn), RESULT_OK);
    // The call nulls the caller's head, so the destructor of List does not free the nodes a second
    // time.
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(released, c.released);
  }
}

// Every call passes the caller's element first and a held one second, in list
// order.
std::vector<std::pair<void *, void *>> comparisons;
// Passes on the answer of sameName, so recording does not change what the list decides.
int recordComparison(void *sought, void *held) {
  comparisons.emplace_back(sought, held);
  return sameName(sought, held);
}

TEST_F(ListTest, ComparatorGetsSoughtFirstAndHeldSecond) {
  List list({&P, &Q, &R});
  // S equals none of the held elements, so find and add both have to go through the whole list.
  const std::vector<std::pair<void *, void *>> soughtS = {{&S, &P}, {&S, &Q}, {&S, &R}};

  // Building the list used sameName and recorded nothing; later calls do record, so the log is
  // cleared before each of them.
  comparisons.clear();
  EXPECT_EQ(CList_findInList(list.head, &S, recordComparison, nullptr), RESULT_NOT_FOUND);
  EXPECT_EQ(comparisons, soughtS);

  comparisons.clear();
  // The duplicate check visits all three elements before S is appended, which leaves four in the
  // list for the removal below.
  EXPECT_EQ(CList_addToList(&list.head, &S, recordComparison), RESULT_OK);
  EXPECT_EQ(comparisons, soughtS);

  comparisons.clear();
  EXPECT_EQ(CList_removeFromList(&list.head, &twinQ, recordComparison, 0, nullptr), RESULT_OK);
  // The match is at Q, the second element, yet R and S are compared as well: past the head,
  // removal does not stop at its first match.
  const std::vector<std::pair<void *, void *>> soughtTwin = {
      {&twinQ, &P}, {&twinQ, &Q}, {&twinQ, &R}, {&twinQ, &S}};
  EXPECT_EQ(comparisons, soughtTwin);
}

// Points the node allocator at one that always fails, for one scope.
struct FailingAllocation {
  // Replaces a global function pointer, so each list in the process is affected until the scope
  // ends.
  FailingAllocation() {
    clist_allocateNode = [](std::size_t) -> void * { return nullptr; };
  }
  // Puts back the malloc allocator, not whatever was set before, so these scopes can't be nested.
  ~FailingAllocation() { clist_allocateNode = clist_mallocNode; }
};

TEST_F(ListTest, FailedAllocationLeavesTheListUnchanged) {
  // Built before the failing scope, because its own additions need nodes.
  List list({&P, &Q, &R});
  // Keeps the node addresses, since a walk compares elements and would miss a node that had been
  // replaced.
  CList *const nodes[] = {list.head, list.head->next, list.head->next->next};
  CListHandle empty = nullptr;
  {
    FailingAllocation failing;
    EXPECT_EQ(CList_addToList(&list.head, &S, sameName), RESULT_NO_MEMORY);
    EXPECT_EQ(CList_addToList(&empty, &S, sameName), RESULT_NO_MEMORY);
    // The duplicate check comes before any allocation.
    EXPECT_EQ(CList_addToList(&list.head, &twinQ, sameName), RESULT_DUPLICATE);
  }
  EXPECT_EQ(walk(list.head), (Elements{&P, &Q, &R}));
  EXPECT_EQ(list.head, nodes[0]);
  EXPECT_EQ(list.head->next, nodes[1]);
  EXPECT_EQ(list.head->next->next, nodes[2]);
  EXPECT_EQ(nodes[2]->next, nullptr);
  EXPECT_EQ(empty, nullptr);

  // With memory back the same addition goes through.
  EXPECT_EQ(CList_addToList(&list.head, &S, sameName), RESULT_OK);
  EXPECT_EQ(names(walk(list.head)), "PQRS");
}

int comparatorCalls;
// Returns a match, so a call that wrongly got as far as comparing would also act on the list.
int countCall(void *, void *) {
  ++comparatorCalls;
  return 1;
}

TEST_F(ListTest, ArgumentErrorsChangeNothing) {
  List list({&P, &Q, &R});
  void *found = &sentinel;
  comparatorCalls = 0;
  // The calls are made while this array is initialised, in the order written; the loop below only
  // checks the stored results.
  const std::pair<const char *, int> cases[] = {
      {"find null element", CList_findInList(list.head, nullptr, countCall, &found)},
      {"add null element", CList_addToList(&list.head, nullptr, countCall)},
      {"add null list", CList_addToList(nullptr, &S, countCall)},
      {"remove null element",
       CList_removeFromList(&list.head, nullptr, countCall, 1, recordRelease)},
      {"remove null list", CList_removeFromList(nullptr, &P, countCall, 1, recordRelease)},
      {"empty null list", CList_emptyList(nullptr, 1, recordRelease)},
  };
  for (const auto &[name, result] : cases) EXPECT_EQ(result, RESULT_INVALID_ARGUMENT) << name;
  // The arguments are refused before any comparison, release or write to the output.
  EXPECT_EQ(comparatorCalls, 0);
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(found, &sentinel);
  EXPECT_EQ(names(walk(list.head)), "PQR");
}

}  // namespace
