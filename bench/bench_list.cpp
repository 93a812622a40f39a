// SPDX-License-Identifier: MIT
// The pointer list against GLib's GSList doing the same work the same way:
// a duplicate search before every append, an append that walks to the tail,
// and a search before every unlink.
//
// Per implementation and list length n:
//   Build   adds n distinct elements to an empty list;
//   Find    looks up every element of an n-element list, oldest first;
//   Remove  removes every element of an n-element list, in the order given
//           by the second argument: 0 oldest first, 1 newest first,
//           2 a fixed shuffle.
// The clock is stopped while the lists that Find and Remove start from are
// linked directly (in linear time), and while the lists that Build made are
// torn down. The "per_list" counter is the time for one list of n; compare
// that column.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "ckestrimlist.h"
#include "kestrim21.h"

namespace {

// The same equality for both: the elements' values, which are distinct.
int clistSame(void *sought, void *held) {
  return *static_cast<int *>(sought) == *static_cast<int *>(held);
}
gint gslistCompare(gconstpointer held, gconstpointer sought) {
  return *static_cast<const int *>(held) == *static_cast<const int *>(sought) ? 0 : 1;
}

enum Order { kOldestFirst = 0, kNewestFirst = 1, kShuffled = 2 };

struct Elements {
  std::vector<int> values;
  std::vector<void *> insertion;  // the order elements are added in
  std::vector<void *> removal;    // the order Remove takes them out in

  Elements(std::int64_t n, std::int64_t order) : values(n) {
    std::iota(values.begin(), values.end(), 0);
    for (int &v : values) insertion.push_back(&v);
    removal = insertion;
    if (order == kNewestFirst) std::reverse(removal.begin(), removal.end());
    if (order == kShuffled) std::shuffle(removal.begin(), removal.end(), std::mt19937(2024));
  }
};

// Short lists are timed in batches of about 1000 elements so that stopping
// the clock stays small against the work; from 1000 elements on, one list is
// enough. A larger batch would measure how well the batch fits the caches
// rather than the list: a CList node takes a 32-byte malloc chunk where a
// GSList node takes a 16-byte slice, so many lists at once spill out of L2
// sooner.
std::size_t batchFor(std::int64_t n) {
  return std::max<std::int64_t>(1, 1000 / n);
}

void reportPerList(benchmark::State &state, std::size_t batch) {
  state.counters["per_list"] =
      benchmark::Counter(static_cast<double>(batch), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// ---------------------------------------------------------------- CList

void buildCList(CListHandle *list, const Elements &elements) {
  for (void *e : elements.insertion) {
    if (CList_addToList(list, e, clistSame) != RESULT_OK) std::abort();
  }
}

// The same list that buildCList makes, linked directly: nodes come from the
// list's own allocator so that the list can free them.
void linkCList(CListHandle *list, const Elements &elements) {
  CList **link = list;
  for (void *e : elements.insertion) {
    auto *node = static_cast<CList *>(clist_allocateNode(sizeof(CList)));
    if (node == nullptr) std::abort();
    node->next = nullptr;
    node->element = e;
    *link = node;
    link = &node->next;
  }
}

void BM_CList_Build(benchmark::State &state) {
  const Elements elements(state.range(0), kOldestFirst);
  const std::size_t batch = batchFor(state.range(0));
  std::vector<CListHandle> lists(batch, nullptr);
  for (auto _ : state) {
    for (CListHandle &list : lists) buildCList(&list, elements);
    state.PauseTiming();
    for (CListHandle &list : lists) CList_emptyList(&list, 0, nullptr);
    state.ResumeTiming();
  }
  reportPerList(state, batch);
}

void BM_CList_Find(benchmark::State &state) {
  const Elements elements(state.range(0), kOldestFirst);
  CListHandle list = nullptr;
  linkCList(&list, elements);
  for (auto _ : state) {
    for (void *e : elements.insertion) {
      void *found = nullptr;
      if (CList_findInList(list, e, clistSame, &found) != RESULT_OK) std::abort();
      benchmark::DoNotOptimize(found);
    }
  }
  reportPerList(state, 1);
  CList_emptyList(&list, 0, nullptr);
}

void BM_CList_Remove(benchmark::State &state) {
  const Elements elements(state.range(0), state.range(1));
  const std::size_t batch = batchFor(state.range(0));
  std::vector<CListHandle> lists(batch, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    for (CListHandle &list : lists) linkCList(&list, elements);
    state.ResumeTiming();
    for (CListHandle &list : lists) {
      for (void *e : elements.removal) CList_removeFromList(&list, e, clistSame, 0, nullptr);
    }
  }
  for (CListHandle list : lists) {
    if (list != nullptr) std::abort();
  }
  reportPerList(state, batch);
}

// --------------------------------------------------------------- GSList

void buildGSList(GSList **list, const Elements &elements) {
  for (void *e : elements.insertion) {
    if (g_slist_find_custom(*list, e, gslistCompare) != nullptr) std::abort();
    *list = g_slist_append(*list, e);
  }
}

void linkGSList(GSList **list, const Elements &elements) {
  for (auto e = elements.insertion.rbegin(); e != elements.insertion.rend(); ++e) {
    *list = g_slist_prepend(*list, *e);
  }
}

void BM_GSList_Build(benchmark::State &state) {
  const Elements elements(state.range(0), kOldestFirst);
  const std::size_t batch = batchFor(state.range(0));
  std::vector<GSList *> lists(batch, nullptr);
  for (auto _ : state) {
    for (GSList *&list : lists) buildGSList(&list, elements);
    state.PauseTiming();
    for (GSList *&list : lists) {
      g_slist_free(list);
      list = nullptr;
    }
    state.ResumeTiming();
  }
  reportPerList(state, batch);
}

void BM_GSList_Find(benchmark::State &state) {
  const Elements elements(state.range(0), kOldestFirst);
  GSList *list = nullptr;
  linkGSList(&list, elements);
  for (auto _ : state) {
    for (void *e : elements.insertion) {
      GSList *link = g_slist_find_custom(list, e, gslistCompare);
      if (link == nullptr) std::abort();
      void *found = link->data;
      benchmark::DoNotOptimize(found);
    }
  }
  reportPerList(state, 1);
  g_slist_free(list);
}

void BM_GSList_Remove(benchmark::State &state) {
  const Elements elements(state.range(0), state.range(1));
  const std::size_t batch = batchFor(state.range(0));
  std::vector<GSList *> lists(batch, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    for (GSList *&list : lists) linkGSList(&list, elements);
    state.ResumeTiming();
    for (GSList *&list : lists) {
      for (void *e : elements.removal) {
        GSList *link = g_slist_find_custom(list, e, gslistCompare);
        if (link != nullptr) list = g_slist_delete_link(list, link);
      }
    }
  }
  for (GSList *list : lists) {
    if (list != nullptr) std::abort();
  }
  reportPerList(state, batch);
}

void lengths(benchmark::internal::Benchmark *b) {
  for (int n : {10, 100, 1000, 10000}) b->Arg(n);
}
void lengthsAndOrders(benchmark::internal::Benchmark *b) {
  for (int order : {kOldestFirst, kNewestFirst, kShuffled}) {
    for (int n : {10, 100, 1000, 10000}) b->Args({n, order});
  }
}

BENCHMARK(BM_CList_Build)->Apply(lengths);
BENCHMARK(BM_GSList_Build)->Apply(lengths);
BENCHMARK(BM_CList_Find)->Apply(lengths);
BENCHMARK(BM_GSList_Find)->Apply(lengths);
BENCHMARK(BM_CList_Remove)->Apply(lengthsAndOrders);
BENCHMARK(BM_GSList_Remove)->Apply(lengthsAndOrders);

}  // namespace

BENCHMARK_MAIN();
