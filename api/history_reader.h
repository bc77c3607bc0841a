#pragma once

// The reader of a history reply of profile 1.0.98.2.0.255: a JSON array of
// {"modem": id, "meterings": [{"1.0.0": time, "1.8.0": A+, "1.8.1".."1.8.4": A+ T1..T4}, ...]}.
// It reads a body that the caller owns into an output that the caller owns; calls on different
// outputs may run in different threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <vornakell/api/error.h>

namespace api {

// One daily reading of profile 1.0.98.2.0.255; energies are the platform's values / 1000.
struct METERINGS_1_0_98_2_0_255 {
  uint32_t Timestamp = 0;  // "1.0.0"
  double Aplus_summ = 0;   // "1.8.0"
  double AplusT1 = 0;      // "1.8.1"
  double AplusT2 = 0;      // "1.8.2"
  double AplusT3 = 0;      // "1.8.3"
  double AplusT4 = 0;      // "1.8.4"
};

// The latest reading per device.
using Meterings = std::unordered_map<uint32_t, METERINGS_1_0_98_2_0_255>;

// One reading of one device.
struct Reading {
  uint32_t device = 0;
  METERINGS_1_0_98_2_0_255 value;
};

using Readings = std::vector<Reading>;

// What a history request asked for: the readings of `ids` whose time falls on one of its days,
// in [from, end) in Unix seconds (`end` is the day after the request's last).
struct Asked {
  std::span<const uint32_t> ids;
  int64_t from = 0;
  int64_t end = 0;
};

// Why a reading of a reply is not one that its request asked for, in the order they are tested:
// its time is not in whole Unix seconds of 32 bits (negative, past 4294967295, as a time in
// milliseconds is), or it lies on another day than those asked for, or its device is not one of
// those asked for (which goes before both).
enum class Unasked { kTimeRange, kOtherDay, kOtherDevice };
inline constexpr size_t kUnaskedKinds = 3;

// The readings of one kind that a read left out: how many, and the first of them (its device,
// and its time as the reply wrote it).
struct LeftOut {
  int64_t count = 0;
  uint32_t device = 0;
  double time = 0;
};
using Left = std::array<LeftOut, kUnaskedKinds>;  // by Unasked

// Adds `part` to `into`; the example of `into` stays when it has one.
void AddLeft(Left& into, const Left& part);

// Every reading of a reply that its request asked for, and what was left out.
struct History {
  Readings readings;
  Left left;
};

// The latest reading wins: `reading` becomes the device's in `latest` unless the one held there
// has a greater Timestamp. Of two with the same Timestamp, the one given later wins.
void KeepLatest(Meterings& latest, uint32_t device, const METERINGS_1_0_98_2_0_255& reading);

// A history reply read in one pass by a strict reader: the whole body is checked against the
// JSON grammar (UTF-8 included), and any fault anywhere makes the whole reply unusable. Of the
// document only the readings are kept. An element counts when it is an object with a number
// "modem" (the device: fraction dropped, held to uint32) and an array "meterings"; an entry of
// "meterings" is complete when it is an object whose "1.0.0" and "1.8.0" to "1.8.4" are all
// numbers. Of duplicate members the last counts; everything else is skipped.
//
// A body that is not a valid JSON array is an error of kind kBadReply whose text says so: for a
// body that opens an array, with the offset of the first fault and the bytes around it (up to 32
// before it and 32 from it), else with the body's first bytes (at most 64); every byte that is
// not printable ASCII is shown as '.'. Each overload replaces what its output held; after an error,
// the output is empty.
//
// Into `latest`: the latest reading of each device, by KeepLatest in reply order.
[[nodiscard]] Status ReadHistory(std::string_view body, Meterings& latest);
// Into `every`: every reading in reply order, one per device and Timestamp. Of two
// readings of one device with the same Timestamp the later in the reply wins, and stands where
// the first one stood.
[[nodiscard]] Status ReadHistory(std::string_view body, Readings& every);
// The same, of the readings that `asked` asked for; the others are counted in `out.left`, before
// two of one device and Timestamp are made one.
[[nodiscard]] Status ReadHistory(std::string_view body, const Asked& asked, History& out);

}  // namespace api
