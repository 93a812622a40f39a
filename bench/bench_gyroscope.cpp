// SPDX-License-Identifier: MIT
// Decoding cost of one gyroscope packet through the data callback, beside the
// least work that can give the same result: decode three rates and compare
// each against its trigger, in a plain struct. Then what event stamps and
// the event queue add per packet of three events, as the I/O thread
// delivers it: a clock read, the stamp's scope, and the handler or queue.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ckestrimgyroscope.h"
#include "device/device_attach.h"
#include "kestrim21.hpp"

namespace {

// Packets that move every axis a little, so that the default trigger of 0.0
// raises an event on every axis of every packet.
std::vector<unsigned char> makePackets(size_t count) {
  std::vector<unsigned char> packets(count * 6);
  for (size_t i = 0; i < count; ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      const unsigned raw = 0x8000 + ((i * 7 + axis * 13) & 0x3ff);
      packets[i * 6 + axis * 2] = raw & 0xff;
      packets[i * 6 + axis * 2 + 1] = raw >> 8;
    }
  }
  return packets;
}

constexpr size_t kPackets = 1024;

int sink(CKestrimGyroscopeHandle, void *context, int axis, double rate) {
  *static_cast<double *>(context) += rate + axis;
  return 0;
}

void runDataInput(benchmark::State &state, bool withHandler) {
  const auto packets = makePackets(kPackets);
  CKestrimGyroscopeHandle gyro = nullptr;
  CKestrimGyroscope_create(&gyro);
  gyro->generic.deviceId = GYROSCOPE_DECODED_DEVICE_ID;
  gyro->generic.deviceVersion = 100;
  gyro->numAxis = 3;
  double total = 0.0;
  if (withHandler) CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, sink, &total);
  size_t i = 0;
  for (auto _ : state) {
    CKestrimGyroscope_dataInput(&gyro->generic, &packets[(i++ % kPackets) * 6]);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(total);
  CKestrim_delete(&gyro->generic);
}

void BM_DataInput_NoHandler(benchmark::State &state) {
  runDataInput(state, false);
}
void BM_DataInput_Handler(benchmark::State &state) {
  runDataInput(state, true);
}

struct Floor {
  double rate[3], trigger[3], last[3];
  AngularRateChangeHandler handler;
  void *context;
};

// The floor: the same decode and compare, with the handler called through a
// pointer, but none of the record's whole-value accesses.
void floorInput(Floor &f, const unsigned char *packet) {
  double rates[3];
  for (int axis = 0; axis < 3; ++axis)
    rates[axis] =
        static_cast<double>((packet[2 * axis] | (packet[2 * axis + 1] << 8)) - 32768) / 196.605;
  for (int axis = 0; axis < 3; ++axis) f.rate[axis] = rates[axis];
  for (int axis = 0; axis < 3; ++axis) {
    if (!(std::fabs(rates[axis] - f.last[axis]) > f.trigger[axis])) continue;
    if (f.handler != nullptr) f.handler(nullptr, f.context, axis, rates[axis]);
    f.last[axis] = rates[axis];
  }
}

void runFloor(benchmark::State &state, bool withHandler) {
  const auto packets = makePackets(kPackets);
  Floor f{};
  double total = 0.0;
  if (withHandler) {
    f.handler = sink;
    f.context = &total;
  }
  size_t i = 0;
  for (auto _ : state) {
    floorInput(f, &packets[(i++ % kPackets) * 6]);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(total);
  benchmark::DoNotOptimize(f);
}

void BM_Floor_NoHandler(benchmark::State &state) {
  runFloor(state, false);
}
void BM_Floor_Handler(benchmark::State &state) {
  runFloor(state, true);
}

CKestrimGyroscopeHandle decodingGyroscope() {
  CKestrimGyroscopeHandle gyro = nullptr;
  CKestrimGyroscope_create(&gyro);
  gyro->generic.deviceId = GYROSCOPE_DECODED_DEVICE_ID;
  gyro->generic.deviceVersion = 100;
  gyro->numAxis = 3;
  return gyro;
}

int stampSink(CKestrimGyroscopeHandle device, void *context, int axis, double rate) {
  long long ns = 0;
  unsigned long long sequence = 0;
  CKestrim_getEventTimestamp(&device->generic, &ns);
  CKestrim_getEventSequence(&device->generic, &sequence);
  *static_cast<double *>(context) += rate + axis + static_cast<double>(ns + sequence);
  return 0;
}

enum class Delivery { Handler, HandlerReadsStamp, Queue };

// One packet as the I/O thread delivers it: read the clock, deliver with the
// stamp. A queue is drained every 64 packets, as a reader woken by its
// descriptor takes what has gathered.
void runDelivery(benchmark::State &state, Delivery delivery) {
  const auto packets = makePackets(kPackets);
  CKestrimGyroscopeHandle gyro = decodingGyroscope();
  CKestrimHandle device = &gyro->generic;
  double total = 0.0;
  int fd = -1;
  if (delivery == Delivery::Handler)
    CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, sink, &total);
  else if (delivery == Delivery::HandlerReadsStamp)
    CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, stampSink, &total);
  else
    CKestrim_enableEventQueue(device, 1024, &fd);
  CKestrimEvent events[256];
  uint64_t sequence = 0;
  for (auto _ : state) {
    const kestrim::EventStamp stamp{kestrim::monotonicNanoseconds(), ++sequence};
    kestrim_deliverInput(device, &packets[(sequence % kPackets) * 6], 6, stamp);
    if (fd >= 0 && sequence % 64 == 0) {
      int count = 0;
      CKestrim_readEvents(device, events, 256, &count);
      total += count;
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(total);
  CKestrim_delete(device);
}

void BM_Delivery_Handler(benchmark::State &state) {
  runDelivery(state, Delivery::Handler);
}
void BM_Delivery_HandlerReadsStamp(benchmark::State &state) {
  runDelivery(state, Delivery::HandlerReadsStamp);
}
void BM_Delivery_Queue(benchmark::State &state) {
  runDelivery(state, Delivery::Queue);
}

// The C++ layer's handler taking the event: its trampoline and stamp fetch.
void BM_Delivery_CxxHandlerWithEvent(benchmark::State &state) {
  const auto packets = makePackets(kPackets);
  kestrim::Gyroscope gyro;
  auto *record = reinterpret_cast<CKestrimGyroscopeHandle>(gyro.handle());
  record->generic.deviceId = GYROSCOPE_DECODED_DEVICE_ID;
  record->generic.deviceVersion = 100;
  record->numAxis = 3;
  double total = 0.0;
  gyro.onAngularRateChange([&](int axis, double rate, const kestrim::Event &event) {
    total += rate + axis + static_cast<double>(event.sequence);
  });
  uint64_t sequence = 0;
  for (auto _ : state) {
    const kestrim::EventStamp stamp{kestrim::monotonicNanoseconds(), ++sequence};
    kestrim_deliverInput(gyro.handle(), &packets[(sequence % kPackets) * 6], 6, stamp);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(total);
}

BENCHMARK(BM_DataInput_NoHandler);
BENCHMARK(BM_Floor_NoHandler);
BENCHMARK(BM_DataInput_Handler);
BENCHMARK(BM_Floor_Handler);
BENCHMARK(BM_Delivery_Handler);
BENCHMARK(BM_Delivery_HandlerReadsStamp);
BENCHMARK(BM_Delivery_Queue);
BENCHMARK(BM_Delivery_CxxHandlerWithEvent);

}  // namespace

BENCHMARK_MAIN();
