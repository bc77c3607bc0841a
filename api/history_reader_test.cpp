/*
 * Checks the reading of history replies in two forms, the latest reading per device and every
 * reading in reply order, plus the filter that keeps what a request asked for. Tables of small
 * hand-written bodies pin each rule and error text. A second, slower reading through an
 * nlohmann::json tree then serves as the reference: both readers run over the same 20000 edited
 * copies of one seed reply, and their results must match the tree's exactly. The edits come from a
 * fixed generator seed, so a failing round number names the same body on the next run. The last
 * test feeds KeepLatest directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <tuple>

#include <vornakell/api/driver_tervane7.h>
#include <vornakell/api/history_reader.h>
#include <vornakell/api/numbers.h>
#include <vornakell/api/test_history.h>

namespace api {
namespace {

// The readings of a reply that must be readable.
Meterings Read(std::string_view body) {
  // Tests that expect a fault call the parser themselves, because this helper turns an error into
  // a test failure.
  auto m = ParseHistory_1_0_98_2_0_255(body);
  if (!m) {
    // ASSERT macros return void and can't be used in a function with a result, so the failure is
    // recorded here and an empty map goes back. Callers that then use at() need their own ASSERT
    // on the size first.
    ADD_FAILURE() << m.error().text;
    return {};
  }
  return *m;
}

// The energies show the division by 1000: 500 becomes 0.5, 2.5 becomes 0.0025 and 4e3 becomes 4.
// The time 1546300800.9 loses its fraction instead of being rounded up, and the unknown member
// "1.9.0" does no harm although it holds a string.
TEST(ParseHistory, ReadsAllFieldsOfALatestReading) {
  const auto m =
      Read(R"([{"modem":7,"meterings":[{"1.0.0":1546300800.9,"1.8.0":500,"1.8.1":1,"1.8.2":2.5,)"
           R"("1.8.3":-3,"1.8.4":4e3,"1.9.0":"x"}]}])");
  // Must stop the test here when device 7 is missing, since at(7) would throw.
  ASSERT_EQ(m.size(), 1u);
  const METERINGS_1_0_98_2_0_255& r = m.at(7);
  EXPECT_EQ(r.Timestamp, 1546300800u);
  EXPECT_DOUBLE_EQ(r.Aplus_summ, 0.5);
  EXPECT_DOUBLE_EQ(r.AplusT1, 0.001);
  EXPECT_DOUBLE_EQ(r.AplusT2, 0.0025);
  EXPECT_DOUBLE_EQ(r.AplusT3, -0.003);
  EXPECT_DOUBLE_EQ(r.AplusT4, 4);
}

// Each expected value is the device with its time and A+ total after division, so Entry(200, 2000)
// is awaited as {200, 2}. An ordered map makes the comparison independent of the hash order of
// Meterings.
TEST(ParseHistory, Rules) {
  using Want = std::map<uint32_t, std::pair<uint32_t, double>>;
  struct Case {
    const char* name;
    std::string body;
    Want want;
  };
  const std::string a200 = Entry(200, 2000), a100 = Entry(100, 1000);
  // Some cases place an unusable entry with the greater time 300 before a good one at 100:
  // expecting 100 proves that the unusable one took no part in the choice of the latest. In the
  // conversion case the values are held to the ends of uint32: time -5 gives 0, 5e9 gives
  // UINT32_MAX, device -3 gives 0 and 1e12 gives UINT32_MAX, while 12.7 becomes 12.
  for (
      const Case& c : std::vector<Case>{
          {"latest wins",
           "[{\"modem\":1,\"meterings\":[" + a100 + "," + a200 + "]}]",
           {{1, {200, 2}}}},
          {"latest wins, other order",
           "[{\"modem\":1,\"meterings\":[" + a200 + "," + a100 + "]}]",
           {{1, {200, 2}}}},
          {"equal time: the later entry",
           "[{\"modem\":1,\"meterings\":[" + Entry(5, 1000) + "," + Entry(5, 3000) + "]}]",
           {{1, {5, 3}}}},
          {"across elements of one device",
           "[{\"modem\":1,\"meterings\":[" + a200 + "]},{\"modem\":1,\"meterings\":[" + a100 +
               "]},{\"modem\":1,\"meterings\":[" + Entry(200, 9000) + "]}]",
           {{1, {200, 9}}}},
          {"entry without 1.8.4 is skipped",
           R"([{"modem":1,"meterings":[{"1.0.0":300,"1.8.0":1,"1.8.1":1,"1.8.2":1,"1.8.3":1},)" +
               a100 + "]}]",
           {{1, {100, 1}}}},
          {"null member skips the entry",
           R"([{"modem":1,"meterings":[{"1.0.0":300,"1.8.0":null,"1.8.1":1,"1.8.2":1,"1.8.3":1,"1.8.4":1},)" +
               a100 + "]}]",
           {{1, {100, 1}}}},
          {"a later duplicate member counts",
           R"([{"modem":1,"meterings":[{"1.0.0":300,"1.8.0":null,"1.8.1":1,"1.8.2":1,"1.8.3":1,"1.8.4":1,"1.8.0":7000}]}])",
           {{1, {300, 7}}}},
          {"a later null member cancels an earlier number",
           R"([{"modem":1,"meterings":[{"1.0.0":300,"1.8.0":5,"1.8.1":1,"1.8.2":1,"1.8.3":1,"1.8.4":1,"1.8.0":null},)" +
               a100 + "]}]",
           {{1, {100, 1}}}},
          {"entries that are not objects",
           "[{\"modem\":1,\"meterings\":[1,null,[]," + a100 + "]}]",
           {{1, {100, 1}}}},
          {"no usable entry: no device",
           R"([{"modem":1,"meterings":[{"1.0.0":1}]},{"modem":2,"meterings":[]}])",
           {}},
          {"elements skipped",
           "[1,\"x\",null,[],{\"meterings\":[" + a100 + "]},{\"modem\":\"3\",\"meterings\":[" +
               a100 +
               "]},{\"modem\":4,\"meterings\":{}},{\"modem\":5},{\"modem\":null,\"meterings\":[" +
               a100 + "]},{\"modem\":6,\"meterings\":[" + a200 + "]}]",
           {{6, {200, 2}}}},
          {"members in any order, unknown ones skipped",
           "[{\"meterings\":[" + a100 + "],\"x\":{\"y\":[1,{\"z\":null}]},\"modem\":9}]",
           {{9, {100, 1}}}},
          {"ids and times converted",
           "[{\"modem\":12.7,\"meterings\":[" + Entry(-5, 0) + "]},{\"modem\":-3,\"meterings\":[" +
               Entry(5e9, 0) + "]},{\"modem\":1e12,\"meterings\":[" + a100 + "]}]",
           {{12, {0, 0}}, {0, {UINT32_MAX, 0}}, {UINT32_MAX, {100, 1}}}},
          {"escaped member names",
           R"([{"mod\u0065m":8,"meterings":[{"1.0.0":1,"1\u002e8.0":1000,"1.8.1":1,"1.8.2":1,"1.8.3":1,"1.8.4":1}]}])",
           {{8, {1, 1}}}},
          {"whitespace",
           "\n[ {\t\"modem\" : 1 ,\r\n \"meterings\" : [ " + a100 + " ] } ]\n",
           {{1, {100, 1}}}},
          {"empty array", "[]", {}},
      }) {
    // EXPECT rather than ASSERT lets the remaining cases run after one fails; the name tells which
    // one it was.
    EXPECT_EQ(Brief(Read(c.body)), c.want) << c.name;
  }
}

TEST(ParseHistory, AnyFaultInTheDocumentIsAnError) {
  // The outer array is left open on purpose; each case appends its own ending.
  const std::string good = "[{\"modem\":1,\"meterings\":[" + Entry(100, 1000) + "]}";
  // Proves that the common part is readable once closed, so that the errors below come from what
  // each case cuts or adds.
  ASSERT_EQ(Read(good + "]").size(), 1u);
  for (const std::string& body : std::vector<std::string>{
           "",
           good,                                   // cut short
           good.substr(0, good.size() - 5) + "]",  // cut inside
           good + "]]",
           good + "] x",
           good + ",]",
           good + "," + "{\"x\":tru}]",
           good + "," + "{\"x\":01}]",
           good + "," + "{\"x\":1.}]",
           good + "," + "{\"x\":-}]",
           good + "," + "{\"x\":.5}]",
           good + "," + "{\"x\":1e}]",
           good + "," + "{\"x\":1e400}]",
           good + "," + "{\"x\":\"\\x\"}]",
           good + "," + "{\"x\":\"\\ud800\"}]",
           good + "," + "{\"x\":\"\xff\"}]",
           good + "," + "{\"x\":\"\xc0\xaf\"}]",
           good + "," + "{\"x\":\"\xed\xa0\x80\"}]",
           good + "," + "{\"x\":\"a\nb\"}]",
           good + "," + "{\"x\" 1}]",
           good + "," + "{\"x\":1,}]",
           good + "," + "{1:1}]",
           good + "," + "[1 2]]",
           good + "," + "NaN]",
       }) {
    auto m = ParseHistory_1_0_98_2_0_255(body);
    // error() may be called only on a result without a value, so this has to end the test when a
    // body is accepted.
    ASSERT_FALSE(m) << body;
    EXPECT_THAT(m.error().text, ::testing::StartsWith("reply is ")) << body;
  }
}

// What the error says about a reply that is not a JSON array: the kind of fault and, for one
// that opens an array, where its first fault is and the bytes around it, else the first 64
// bytes; printable.
TEST(ParseHistory, ErrorTextNamesTheFaultAndShowsWhereItIs) {
  // Twenty complete elements come first, which puts the fault far beyond the 64 bytes that the
  // other form of the message would show.
  std::string nan = "[";
  for (uint32_t id = 1; id <= 20; ++id) {
    nan +=
        R"({"modem":)" + std::to_string(id) + R"(,"meterings":[)" + Entry(1546300800, id) + "]},";
  }
  nan += R"({"modem":21,"meterings":[{"1.0.0":1546300800,"1.8.0":)";
  // Taken before the next append, so it is the zero-based offset of the N in NaN, the byte where
  // the fault is expected.
  const size_t nanAt = nan.size();
  nan += R"(NaN,"1.8.1":1,"1.8.2":2,"1.8.3":3,"1.8.4":4}]}])";
  const std::string page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
      "Gateway</h1></center>\r\n</body>\r\n</html>\r\n";
  // Offsets count from 0: in "[1,x]" the x is byte 3 of 5, and a body cut short, as "[1,2", has
  // its fault at byte 4 of 4, one past its last byte, with nothing to show after it. Dots replace
  // bytes, not characters: the two bytes of é and the 7f after them give three dots, and each CR
  // LF gives two.
  struct Case {
    std::string body, text;
  } cases[] = {
      {"", "reply is empty, not a JSON array"},
      {R"({"error":"Bad Gateway"})",
       R"(reply is not a JSON array (23 bytes), begins "{"error":"Bad Gateway"}")"},
      {page,
       "reply is not a JSON array (" + std::to_string(page.size()) +
           " bytes), begins \"<html>..<head><title>502 Bad Gateway</title></head>..<body>..<ce\""},
      {" \n\"text\"", "reply is not a JSON array (8 bytes), begins \" .\"text\"\""},
      {"\x1b[2J\xc3\xa9\x7f", "reply is not a JSON array (7 bytes), begins \".[2J...\""},
      {"[1,2", "reply is not valid JSON (fault at byte 4 of 4): \"[1,2\" then \"\""},
      {"[1,x]", "reply is not valid JSON (fault at byte 3 of 5): \"[1,\" then \"x]\""},
      {"[] []", "reply is not valid JSON (fault at byte 3 of 5): \"[] \" then \"[]\""},
      // A fault far into the reply shows the bytes around it, not the reply's start.
      {nan, "reply is not valid JSON (fault at byte " + std::to_string(nanAt) + " of " +
                std::to_string(nan.size()) + "): \"" + nan.substr(nanAt - 32, 32) + "\" then \"" +
                nan.substr(nanAt, 32) + "\""},
      {"[{\"modem\":1,\"x\":\"\t\"}]",
       "reply is not valid JSON (fault at byte 17 of 21): \"[{\"modem\":1,\"x\":\"\" then "
       "\".\"}]\""},
  };
  for (const Case& c : cases) {
    auto m = ParseHistory_1_0_98_2_0_255(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error().text, c.text);
    EXPECT_EQ(m.error().kind, ErrorKind::kBadReply);  // a smaller request may be answered
  }
}

// Limits on the valid side. A number too small for a double, 1e-400, reads as 0 and is no fault,
// unlike 1e400, and an integer with more digits than a double can hold is accepted with loss of
// precision. The first element has no "modem", so its values are only checked against the grammar.
TEST(ParseHistory, NumbersAndStringsThatAreValid) {
  const std::string body =
      "[{\"x\":[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00 é😀\",true,false,null,-0,0.5e-3,"
      "1E+2,1e-400,123456789012345678901234567890]},"
      "{\"modem\":1,\"meterings\":[{\"1.0.0\":1,\"1.8.0\":1.7976931348623157e308,\"1.8.1\":0.1,"
      "\"1.8.2\":1234567.891,\"1.8.3\":1e-400,\"1.8.4\":123456789012345678}]}]";
  const auto m = Read(body);
  ASSERT_EQ(m.size(), 1u);
  const auto& r = m.at(1);
  // These comparisons are exact, not within a tolerance: the reader must round each decimal to the
  // same double as the compiler does and then divide once by 1000. The total here is the largest
  // finite double, so scaling it in any way that first makes it larger would overflow.
  EXPECT_EQ(r.Aplus_summ, 1.7976931348623157e308 / 1000);
  EXPECT_EQ(r.AplusT1, 0.1 / 1000);
  EXPECT_EQ(r.AplusT2, 1234567.891 / 1000);
  EXPECT_EQ(r.AplusT3, 0);
  EXPECT_EQ(r.AplusT4, 123456789012345678.0 / 1000);
}

// Every complete entry of a reply read from a document tree, in reply order, with its device.
template <class Fn>
void ForEachEntryWithTree(std::string_view body, Fn fn) {
  // With exceptions turned off, a fault yields a discarded value, which is not an array. Broken
  // documents and valid ones of another type therefore both leave by the next line without a call
  // of fn.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_array()) return;
  for (const auto& element : doc) {
    if (!element.is_object()) continue;
    // Agreement with the reader depends on the tree holding the last of duplicate members, since
    // the seed reply has "modem" 8.9 and later 9 in one object.
    const auto modem = element.find("modem"), meterings = element.find("meterings");
    if (modem == element.end() || !modem->is_number() || meterings == element.end() ||
        !meterings->is_array()) {
      continue;
    }
    for (const auto& entry : *meterings) {
      if (!entry.is_object()) continue;
      // Left uninitialized: the loop stops at the first member that is missing or no number, and
      // the values are used only after all six were filled.
      double v[6];
      bool complete = true;
      for (int i = 0; i < 6 && complete; ++i) {
        static constexpr const char* kKeys[6] = {"1.0.0", "1.8.0", "1.8.1",
                                                 "1.8.2", "1.8.3", "1.8.4"};
        const auto it = entry.find(kKeys[i]);
        complete = it != entry.end() && it->is_number();
        if (complete) v[i] = it->get<double>();
      }
      if (!complete) continue;
      // Device and time pass through the same conversion to uint32, and the energies are divided,
      // not multiplied by 0.001, which could differ in the last bit and break the exact
      // comparisons.
      fn(ToId(modem->get<double>()),
         METERINGS_1_0_98_2_0_255{ToId(v[0]), v[1] / 1000, v[2] / 1000, v[3] / 1000, v[4] / 1000,
                                  v[5] / 1000});
    }
  }
}

// The rules of the reply read from a document tree: what the single-pass reader must match.
Meterings ReadWithTree(std::string_view body) {
  Meterings out;
  ForEachEntryWithTree(body, [&](uint32_t device, const METERINGS_1_0_98_2_0_255& r) {
    auto [it, inserted] = out.try_emplace(device, r);
    // With <= an equal time takes the later entry; with < the earlier one would stay. The rule is
    // written out here without KeepLatest, so the reference does not depend on the function under
    // test.
    if (!inserted && it->second.Timestamp <= r.Timestamp) it->second = r;
  });
  return out;
}

// Every reading as a row of its device and fields, for comparison.
using Row = std::tuple<uint32_t, uint32_t, double, double, double, double, double>;
// The readings struct has no equality operator, while tuples compare field by field. The order of
// the readings is kept, so comparing two results also compares their order.
std::vector<Row> Rows(const Readings& readings) {
  std::vector<Row> out;
  for (const auto& [device, r] : readings) {
    out.emplace_back(device, r.Timestamp, r.Aplus_summ, r.AplusT1, r.AplusT2, r.AplusT3, r.AplusT4);
  }
  return out;
}

// Every reading from a document tree: one per device and Timestamp, the later one's fields in
// the first one's place.
std::vector<Row> RowsWithTree(std::string_view body) {
  Readings out;
  // Maps a device and time to an index into `out`. An index stays valid when the vector grows,
  // where a pointer or reference might not.
  std::map<std::pair<uint32_t, uint32_t>, size_t> seen;
  ForEachEntryWithTree(body, [&](uint32_t device, const METERINGS_1_0_98_2_0_255& r) {
    // out.size() is the index that the reading gets if it is new, because push_back follows at
    // once; for a known pair the argument is ignored and the held index stays.
    const auto [it, inserted] = seen.try_emplace({device, r.Timestamp}, out.size());
    if (inserted) {
      out.push_back({.device = device, .value = r});
    } else {
      // Replaces the fields but not the place: times 5, 100, 5 give two readings, first the one at
      // 5 with the last entry's energies, then the one at 100.
      out[it->second].value = r;
    }
  });
  return Rows(out);
}

// Equal sizes together with every id of `a` found in `b` mean that both hold the same devices, so
// no second pass over `b` is needed. Energies are compared exactly.
bool Same(const Meterings& a, const Meterings& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [id, r] : a) {
    const auto it = b.find(id);
    if (it == b.end()) return false;
    const auto& o = it->second;
    if (r.Timestamp != o.Timestamp || r.Aplus_summ != o.Aplus_summ || r.AplusT1 != o.AplusT1 ||
        r.AplusT2 != o.AplusT2 || r.AplusT3 != o.AplusT3 || r.AplusT4 != o.AplusT4) {
      return false;
    }
  }
  return true;
}

// A reply that uses every feature of the grammar, and random edits of it (one to three bytes
// each, always the same ones).
const std::string kSeed =
    "[{\"modem\":7,\"meterings\":[{\"1.0.0\":1546300800,\"1.8.0\":12345.678,\"1.8.1\":0.5,"
    "\"1.8.2\":-1e3,\"1.8.3\":2E+2,\"1.8.4\":123456789012345678901,\"x\":[true,false,null]},"
    "{\"1.0.0\":1546387200.5,\"1.8.0\":1,\"1.8.1\":2,\"1.8.2\":3,\"1.8.3\":4,\"1.8.4\":5}]},"
    " {\"x\":{\"y\":[[],{}],\"z\":\"a\\\"b\\\\c\\/\\u00e9\\ud83d\\ude00 \xc3\xa9\"},"
    "\"modem\":8.9,\"meterings\":[{\"1.0.0\":0,\"1.8.0\":0,\"1.8.1\":0,\"1.8.2\":0,"
    "\"1.8.3\":0,\"1.8.4\":0,\"1.8.0\":7}],\"modem\":9},\n\t{\"modem\":-1,\"meterings\":[]},"
    "5,\"s\",[{\"modem\":1}]]";

std::vector<std::string> EditedReplies(int rounds) {
  // The bytes that matter to the grammar, so that an edit often hits structure, numbers or
  // literals, followed by control bytes and pieces of UTF-8. The second string needs its length of
  // 10 given: it begins with a zero byte, at which a plain C string would end.
  const std::string alphabet = std::string("{}[],:\"\\/ \t\n0123456789.-+eEtrufalsn") +
                               std::string("\x00\x1f\x7f\x80\xbf\xc3\xe9\xed\xf4\xff", 10);
  // The standard fixes the output of mt19937 for a given seed, but not that of its distributions.
  // Taking remainders of the raw output therefore gives the same bodies with every library.
  // Changing the order or number of draws changes all later bodies.
  std::mt19937 rng(20240601);
  std::vector<std::string> out;
  for (int round = 0; round < rounds; ++round) {
    std::string body = kSeed;
    // One to three edits, applied one after another, so a later edit can hit what an earlier one
    // put in. The seed is far longer than three bytes, so the body never becomes empty and the
    // remainder by its size is defined.
    for (int edits = 1 + rng() % 3; edits > 0; --edits) {
      const size_t at = rng() % body.size();
      const char c = alphabet[rng() % alphabet.size()];
      // Overwrite, insert or erase one byte. The character is drawn for an erase too, although it
      // is unused there, so each edit takes three draws.
      switch (rng() % 3) {
        case 0:
          body[at] = c;
          break;
        case 1:
          body.insert(body.begin() + at, c);
          break;
        default:
          body.erase(at, 1);
      }
    }
    out.push_back(std::move(body));
  }
  return out;
}

// Random edits of the seed reply: wherever an edit leaves valid JSON, both readings agree, and
// wherever it breaks the document, neither gives anything.
TEST(ParseHistory, AgreesWithADocumentTreeOnEditedReplies) {
  ASSERT_TRUE(Same(Read(kSeed), ReadWithTree(kSeed)));
  // The devices are 7 and 9: the second element's "modem" 8.9 is replaced by its later 9, and the
  // device -1 has no entries. This also shows that the agreement just tested is not one between
  // two empty maps.
  ASSERT_EQ(Read(kSeed).size(), 2u);
  const std::vector<std::string> bodies = EditedReplies(20000);
  int valid = 0;
  for (size_t round = 0; round < bodies.size(); ++round) {
    const std::string& body = bodies[round];
    // A refused body becomes an empty map, which is also what the tree gives for a document that
    // it can't parse, so one comparison serves valid and broken bodies.
    const Meterings fast = ParseHistory_1_0_98_2_0_255(body).value_or(Meterings{});
    const Meterings tree = ReadWithTree(body);
    // Adds 1 for each body that is still valid JSON, for the check after the loop.
    valid += nlohmann::json::accept(body);
    ASSERT_TRUE(Same(fast, tree)) << "round " << round << ": " << body;
  }
  EXPECT_GT(valid, 1000);  // enough edits keep the document valid to compare readings
}

// The readings of a reply that must be readable, every one.
std::vector<Row> ReadEvery(std::string_view body) {
  auto readings = ParseHistoryReadings_1_0_98_2_0_255(body);
  if (!readings) {
    ADD_FAILURE() << readings.error().text;
    return {};
  }
  return Rows(*readings);
}

// A row of a reading as Entry writes it: A+ total `summ`, tariffs 1 to 4.
Row R(uint32_t device, uint32_t ts, double summ) {
  // The constants equal the reader's results exactly: 0.001 and 1.0 / 1000 round the same real
  // number to the nearest double.
  return {device, ts, summ / 1000, 0.001, 0.002, 0.003, 0.004};
}

// Rows are compared as sequences, so a reading in the wrong place fails as one with wrong fields
// does. Of two readings with the same device and time, the later fields must appear at the earlier
// position, even when other times or another element lie between them. A duplicate "meterings"
// replaces the whole earlier array and does not add to it.
TEST(ParseHistoryReadings, Rules) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Row> want;
  };
  // The times are given to the first case as 300, 100, 200, so an output sorted by time would not
  // pass.
  const std::string a100 = Entry(100, 1000), a200 = Entry(200, 2000), a300 = Entry(300, 3000);
  for (const Case& c : std::vector<Case>{
           {"every reading in reply order, devices and elements as they come",
            "[{\"modem\":1,\"meterings\":[" + a300 + "," + a100 + "," + a200 +
                "]},{\"modem\":2,\"meterings\":[" + a100 + "]},{\"modem\":1,\"meterings\":[" +
                Entry(400, 4000) + "]}]",
            {R(1, 300, 3000), R(1, 100, 1000), R(1, 200, 2000), R(2, 100, 1000), R(1, 400, 4000)}},
           {"all fields",
            R"([{"modem":7,"meterings":[{"1.0.0":1546300800.9,"1.8.0":500,"1.8.1":1,"1.8.2":2.5,)"
            R"("1.8.3":-3,"1.8.4":4e3,"1.9.0":"x"}]}])",
            {{7, 1546300800, 0.5, 0.001, 0.0025, -0.003, 4}}},
           {"an entry without a member is skipped alone",
            R"([{"modem":1,"meterings":[{"1.0.0":300,"1.8.0":1,"1.8.1":1,"1.8.2":1,"1.8.3":1},)" +
                a100 + R"(,{"1.8.0":1,"1.8.1":1,"1.8.2":1,"1.8.3":1,"1.8.4":1},)" + a200 + "]}]",
            {R(1, 100, 1000), R(1, 200, 2000)}},
           {"an entry with a member that is no number is skipped alone",
            "[{\"modem\":1,\"meterings\":[" + a100 +
                R"(,{"1.0.0":300,"1.8.0":null,"1.8.1":1,"1.8.2":1,"1.8.3":1,"1.8.4":1},)" +
                R"({"1.0.0":"300","1.8.0":1,"1.8.1":1,"1.8.2":1,"1.8.3":1,"1.8.4":1},)" +
                R"({"1.0.0":300,"1.8.0":1,"1.8.1":1,"1.8.2":1,"1.8.3":1,"1.8.4":[1]},)" + a200 +
                "]}]",
            {R(1, 100, 1000), R(1, 200, 2000)}},
           {"entries that are not objects",
            "[{\"modem\":1,\"meterings\":[1,null,[]," + a100 + ",\"x\"]}]",
            {R(1, 100, 1000)}},
           {"same time in one element: the later entry, in the first one's place",
            "[{\"modem\":1,\"meterings\":[" + Entry(5, 1000) + "," + a100 + "," + Entry(5, 3000) +
                "]}]",
            {R(1, 5, 3000), R(1, 100, 1000)}},
           {"same time across elements of one device, also after a later time",
            "[{\"modem\":1,\"meterings\":[" + a100 + "," + a200 +
                "]},{\"modem\":1,\"meterings\":[" + Entry(100, 9000) + "," + Entry(200, 8000) +
                "]}]",
            {R(1, 100, 9000), R(1, 200, 8000)}},
           {"same time, other devices: each keeps its own",
            "[{\"modem\":1,\"meterings\":[" + a100 + "]},{\"modem\":2,\"meterings\":[" +
                Entry(100, 5000) + "]}]",
            {R(1, 100, 1000), R(2, 100, 5000)}},
           {"modem after meterings, unknown members skipped",
            "[{\"meterings\":[" + a100 + "],\"x\":{\"y\":[1,{\"z\":null}]},\"modem\":9}]",
            {R(9, 100, 1000)}},
           {"a later duplicate meterings replaces the earlier one",
            "[{\"modem\":1,\"meterings\":[" + a100 + "],\"meterings\":[" + a200 + "]}]",
            {R(1, 200, 2000)}},
           {"a later meterings that is no array leaves the element out",
            "[{\"modem\":1,\"meterings\":[" + a100 +
                "],\"meterings\":{}},{\"modem\":2,\"meterings\":[" + a200 + "]}]",
            {R(2, 200, 2000)}},
           {"elements skipped",
            "[1,\"x\",null,[],{\"meterings\":[" + a100 + "]},{\"modem\":\"3\",\"meterings\":[" +
                a100 + "]},{\"modem\":4,\"meterings\":{}},{\"modem\":5},{\"modem\":null," +
                "\"meterings\":[" + a100 + "]},{\"modem\":6,\"meterings\":[" + a200 + "]}]",
            {R(6, 200, 2000)}},
           {"ids and times converted",
            "[{\"modem\":12.7,\"meterings\":[" + Entry(-5, 0) + "]},{\"modem\":-3,\"meterings\":[" +
                Entry(5e9, 0) + "]},{\"modem\":1e12,\"meterings\":[" + a100 + "]}]",
            {R(12, 0, 0), R(0, UINT32_MAX, 0), R(UINT32_MAX, 100, 1000)}},
           {"no complete entry: no readings",
            R"([{"modem":1,"meterings":[{"1.0.0":1}]},{"modem":2,"meterings":[]},{"modem":3}])",
            {}},
           {"empty array", "[]", {}},
       }) {
    EXPECT_EQ(ReadEvery(c.body), c.want) << c.name;
  }
}

// A body that the latest reading refuses is refused with the same error, also where complete
// readings come before the fault.
// Of a request's reply only the readings that it asked for are kept: of its devices, with a time
// on one of its days ([from, day after the last)) in whole Unix seconds of 32 bits; the others
// are counted by kind, with the first as an example, and never merged into a reading of a
// device's time. The readings that it asked for are all kept, in reply order.
TEST(ReadHistoryAsked, LeavesOutWhatTheRequestDidNotAskFor) {
  constexpr uint32_t kDay = 1546300800;  // 2019-01-01, the first of the two days asked for
  // Not in ascending order, so a lookup that relied on sorted ids would be caught. `asked` holds
  // only a span of this vector, which must outlive it.
  const std::vector<uint32_t> ids = {2, 1};
  // `end` is excluded: it is the first second of the third day, so end - 1 is the last time that
  // is kept.
  const Asked asked{.ids = ids, .from = kDay, .end = kDay + 2 * 86400};
  struct Kind {
    // LeftOut has no equality operator; this copy of its fields does. Its defaults stand for a
    // kind with nothing left out, which is what a case expects for each kind that it doesn't name.
    int64_t count = 0;
    uint32_t device = 0;
    double time = 0;
    bool operator==(const Kind&) const = default;
  };
  struct Case {
    const char* name;
    std::string body;
    std::vector<Row> want;
    Kind timeRange = {}, otherDay = {}, otherDevice = {};
  };
  // Builds one element with a complete entry for each time, all with the total 1000, so the cases
  // differ only in device and time.
  const auto element = [](uint32_t modem, std::vector<double> times) {
    std::string out = "{\"modem\":" + std::to_string(modem) + ",\"meterings\":[";
    for (size_t i = 0; i < times.size(); ++i) out += (i ? "," : "") + Entry(times[i], 1000);
    return out + "]}";
  };
  // A double, so that d * 1000 for a time in milliseconds does not wrap around as it would in
  // 32-bit unsigned arithmetic.
  const double d = kDay;
  // The order of the tests decides the kind. Device 3 at time -1 counts as another device, not as
  // a time out of range. The fraction is dropped before the range is tested: -0.5 becomes 0, which
  // fits 32 bits and so is another day, while the example keeps -0.5 as the reply wrote it.
  // 4294967295 still fits and is another day; 4294967296 does not.
  for (const Case& c : std::vector<Case>{
           {"the days asked for, from their first second to their last, all kept",
            "[" + element(1, {d, d + 86400, d + 2 * 86400 - 1}) + "," + element(2, {d + 7}) + "]",
            {R(1, kDay, 1000), R(1, kDay + 86400, 1000), R(1, kDay + 2 * 86400 - 1, 1000),
             R(2, kDay + 7, 1000)}},
           {"before and after the interval: other days",
            "[" + element(1, {d - 30 * 86400, d, d - 1, d + 2 * 86400, d + 10 * 86400}) + "]",
            {R(1, kDay, 1000)},
            {},
            {4, 1, d - 30 * 86400}},
           {"negative times are not merged into one at 0",
            "[" + element(2, {-86400, d, -1}) + "]",
            {R(2, kDay, 1000)},
            {2, 2, -86400}},
           {"past 32 bits and in milliseconds; 4294967295 itself is only another day",
            "[" + element(1, {4294967296.0, d * 1000, 1e12, 4294967295.0}) + "," +
                element(2, {d + 1}) + "]",
            {R(2, kDay + 1, 1000)},
            {3, 1, 4294967296.0},
            {1, 1, 4294967295.0}},
           {"a fraction is dropped, as for any time",
            "[" + element(1, {d + 0.5, -0.5}) + "]",
            {R(1, kDay, 1000)},
            {},
            {1, 1, -0.5}},
           {"a device not asked for: all its readings, whatever their time",
            "[" + element(3, {d, d + 1, -1}) + "," + element(1, {d}) + "," + element(7, {d}) + "]",
            {R(1, kDay, 1000)},
            {},
            {},
            {4, 3, d}},
           {"a device not asked for whose modem comes last, and one held to 0",
            "[{\"meterings\":[" + Entry(d, 1000) + "],\"modem\":4}," + element(2, {d}) +
                ",{\"modem\":-5,\"meterings\":[" + Entry(d + 2, 1000) + "]}]",
            {R(2, kDay, 1000)},
            {},
            {},
            {2, 4, d}},
           {"an element that does not count is no reading at all",
            "[{\"modem\":\"3\",\"meterings\":[" + Entry(-1, 1) + "]}," + element(1, {d}) + "]",
            {R(1, kDay, 1000)}},
       }) {
    // Adds the case name to each failure in this round, including those of the three counts.
    SCOPED_TRACE(c.name);
    History out;
    ASSERT_TRUE(ReadHistory(c.body, asked, out));
    EXPECT_EQ(Rows(out.readings), c.want);
    const auto kind = [&](Unasked k) {
      // The array is indexed by the enumerator's value, so the order of Unasked is part of its
      // layout.
      const LeftOut& l = out.left[static_cast<size_t>(k)];
      return Kind{l.count, l.device, l.time};
    };
    EXPECT_EQ(kind(Unasked::kTimeRange), c.timeRange);
    EXPECT_EQ(kind(Unasked::kOtherDay), c.otherDay);
    EXPECT_EQ(kind(Unasked::kOtherDevice), c.otherDevice);
  }
  History out;
  // A count left from an earlier use must not survive a failed read, or a caller could report
  // readings left out of a reply that was never usable.
  out.left[0].count = 5;
  EXPECT_FALSE(ReadHistory("[1,", asked, out));
  EXPECT_TRUE(out.readings.empty());
  EXPECT_EQ(out.left[0].count, 0);
}

// Both readers get the same body and their texts are compared with each other; the wording itself
// is pinned by the test of the error texts. The last body has two complete readings ahead of a
// stray comma, so readings already gathered must not turn the fault into a partial result.
TEST(ParseHistoryReadings, BadBodiesGiveTheErrorsOfTheLatestReading) {
  const std::string good = "[{\"modem\":1,\"meterings\":[" + Entry(100, 1000) + "]}";
  for (const std::string& body : std::vector<std::string>{
           "",
           R"({"error":"Bad Gateway"})",
           "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n</html>\r\n",
           " \n\"text\"",
           "\x1b[2J\xc3\xa9\x7f",
           "[1,2",
           "[1,x]",
           "[] []",
           good,
           good.substr(0, good.size() - 5) + "]",
           good + "]]",
           good + ",]",
           good + "," + "{\"x\":1e400}]",
           good + "," + "{\"x\":\"\\ud800\"}]",
           good + "," + "{\"x\":\"\xc0\xaf\"}]",
           good + "," + "{\"modem\":2,\"meterings\":[" + Entry(1, 1) + ",]}]",
       }) {
    const auto latest = ParseHistory_1_0_98_2_0_255(body);
    const auto every = ParseHistoryReadings_1_0_98_2_0_255(body);
    ASSERT_FALSE(latest) << body;
    ASSERT_FALSE(every) << body;
    EXPECT_EQ(every.error().text, latest.error().text);
    EXPECT_EQ(every.error().kind, ErrorKind::kBadReply);
  }
}

// On the edits of the seed reply, every reading agrees with a document tree's, a body refused
// is refused alike, and the readings reduced by KeepLatest are the latest reading per device.
TEST(ParseHistoryReadings, AgreesWithADocumentTreeAndTheLatestReadingOnEditedReplies) {
  ASSERT_EQ(ReadEvery(kSeed), RowsWithTree(kSeed));
  // Two readings of device 7 and one of device 9, where the map of latest readings holds only two
  // entries.
  ASSERT_EQ(ReadEvery(kSeed).size(), 3u);
  const std::vector<std::string> bodies = EditedReplies(20000);
  for (size_t round = 0; round < bodies.size(); ++round) {
    const std::string& body = bodies[round];
    const auto every = ParseHistoryReadings_1_0_98_2_0_255(body);
    const auto latest = ParseHistory_1_0_98_2_0_255(body);
    // Has to come before any access: it ensures that below either both results hold an error or
    // both hold a value.
    ASSERT_EQ(every.has_value(), latest.has_value()) << "round " << round << ": " << body;
    if (!every) {
      ASSERT_EQ(every.error().text, latest.error().text) << "round " << round << ": " << body;
      continue;
    }
    ASSERT_EQ(Rows(*every), RowsWithTree(body)) << "round " << round << ": " << body;
    Meterings reduced;
    // Merging equal times beforehand doesn't change the outcome. The merged reading already has
    // the later fields, and the times left for a device all differ, so its greatest one wins
    // wherever it stands.
    for (const Reading& r : *every) KeepLatest(reduced, r.device, r.value);
    ASSERT_TRUE(Same(reduced, *latest)) << "round " << round << ": " << body;
  }
}

// The latest reading wins: a later Timestamp replaces the held reading, an earlier one does not,
// and of two with the same Timestamp the one given later wins; devices stand apart.
TEST(KeepLatest, TheLatestReadingWins) {
  using Want = std::map<uint32_t, std::pair<uint32_t, double>>;
  struct Given {
    uint32_t device, ts;
    double summ;
  };
  struct Case {
    const char* name;
    std::vector<Given> given;
    Want want;
  } cases[] = {
      {"later time replaces", {{1, 100, 1}, {1, 200, 2}}, {{1, {200, 2}}}},
      {"earlier time is kept out", {{1, 200, 2}, {1, 100, 1}}, {{1, {200, 2}}}},
      {"equal time: the later one", {{1, 5, 1}, {1, 5, 3}}, {{1, {5, 3}}}},
      {"time 0 is a reading too", {{1, 0, 1}, {1, 0, 2}}, {{1, {0, 2}}}},
      {"devices apart", {{1, 200, 2}, {2, 100, 1}}, {{1, {200, 2}}, {2, {100, 1}}}},
  };
  for (const Case& c : cases) {
    Meterings latest;
    for (const Given& g : c.given) {
      // The total goes in as it is expected back, since the division by 1000 belongs to reading a
      // reply and not to KeepLatest. The tariffs stay at their default 0.
      KeepLatest(latest, g.device, {.Timestamp = g.ts, .Aplus_summ = g.summ});
    }
    EXPECT_EQ(Brief(latest), c.want) << c.name;
  }
}

}  // namespace
}  // namespace api
