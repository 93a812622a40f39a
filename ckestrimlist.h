// SPDX-License-Identifier: MIT
// Internals of the pointer list. Applications see only the list's part of
// kestrim21.h; this header is for the library's own objects and its tests.
#pragma once

#include <cstddef>

#include "device/kestrim_device.h"

// Where list nodes come from. It returns storage for one node of size bytes,
// or null when memory is short; the list releases nodes with std::free, so
// whatever it returns must come from the malloc family. It starts out as a
// plain std::malloc. Tests point it at an allocator that fails, to drive the
// out-of-memory path, and restore it; change it only while no list operation
// is running.
using CListAllocateFn = void *(*)(std::size_t size);
KESTRIM21_INTERNAL extern CListAllocateFn clist_allocateNode;

// The allocator clist_allocateNode starts with, for tests to put back.
KESTRIM21_INTERNAL void *clist_mallocNode(std::size_t size);
