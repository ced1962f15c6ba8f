#include "../byte_array_paths.hpp"

#include <vk/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace json = vk::json;
using vk::json::detail::ByteArrayPath;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every way of running the codec that this processor has, the exact one first.
std::vector<ByteArrayPath> paths() {
  std::vector<ByteArrayPath> out;
  for (const ByteArrayPath p : json::detail::all_byte_array_paths) {
    if (json::detail::available(p)) out.push_back(p);
  }
  return out;
}

std::string encode(const Bytes& b, ByteArrayPath path = json::detail::best_byte_array_path()) {
  std::string out;
  json::detail::append_byte_array(out, b, path);
  return out;
}

vk::Result<Bytes> decode(std::string_view text, ByteArrayPath path) {
  return json::detail::decode_byte_array(text, path);
}

// The obvious encoding, to compare the table-driven one against.
std::string naive(const Bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]";
}

// Replaces, inserts or deletes a character, mostly with one that JSON numbers and arrays are made of.
void edit(std::string& text, unsigned edits, std::mt19937& rng) {
  const std::string alphabet = "0123456789,,,, []-.e\"\n";
  for (; edits > 0 && !text.empty(); --edits) {
    const std::size_t at = rng() % text.size();
    switch (rng() % 3) {
      case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
      case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      default: text.erase(at, 1); break;
    }
  }
}

TEST(ByteArray, EncodesAsJsonNumbers) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{0}, "[0]"},
      {{1, 2, 3}, "[1,2,3]"},
      {{255, 10, 9, 100, 99, 0}, "[255,10,9,100,99,0]"},
  };
  for (const ByteArrayPath path : paths()) {
    for (const auto& c : cases) EXPECT_EQ(encode(c.bytes, path), c.text) << name(path);
  }

  std::string out = "{\"a\":";
  json::append_byte_array(out, Bytes{7});
  EXPECT_EQ(out, "{\"a\":[7]");
}

TEST(ByteArray, RoundTripsEveryValueAndLargeInputs) {
  Bytes all(256);
  for (unsigned i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);

  // A few MiB of random bytes, an odd size so that no internal chunk ends evenly.
  std::mt19937 rng(42);
  Bytes big(3 * 1024 * 1024 + 7);
  for (auto& b : big) b = static_cast<std::uint8_t>(rng());

  // Every length around the widths that the vector paths take at once.
  std::vector<Bytes> inputs = {all, big};
  for (std::size_t n = 1; n <= 70; ++n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    inputs.push_back(b);
  }

  // The reference texts are the same for every path: made once.
  std::vector<std::string> expected;
  for (const Bytes& bytes : inputs) expected.push_back(naive(bytes));
  for (const ByteArrayPath path : paths()) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const std::string text = encode(inputs[i], path);
      ASSERT_EQ(text, expected[i]) << name(path);
      auto back = decode(text, path);
      ASSERT_TRUE(back.ok()) << name(path) << ": " << back.error();
      EXPECT_EQ(*back, inputs[i]) << name(path);
    }
  }

  // Appended to what the output holds already, into room that a larger earlier text left.
  std::string out = "x";
  out.reserve(1 << 20);
  json::append_byte_array(out, Bytes(40, 200));
  EXPECT_EQ(out, "x" + naive(Bytes(40, 200)));
}

TEST(ByteArray, DecodesWithJsonWhiteSpace) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"[]", {}},
      {" [ ] \n", {}},
      {"[0]", {0}},
      {"[255]", {255}},
      {"[12]", {12}},
      {"[123]", {123}},
      {"\t[ 1 , 2 ,\r\n3\t]\n", {1, 2, 3}},
      {"[1,2,3 ,4, 5,6]", {1, 2, 3, 4, 5, 6}},
      {"[10,200,0,0,9,99]", {10, 200, 0, 0, 9, 99}},
  };
  for (const ByteArrayPath path : paths()) {
    for (const auto& c : cases) {
      auto r = decode(c.text, path);
      ASSERT_TRUE(r.ok()) << name(path) << " " << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.bytes) << name(path) << " " << c.text;
    }
  }
}

// Valid arrays whose elements' lengths follow a pattern, at every length up to past two blocks: the
// densest commas (every element one digit, eight in 16 characters), the sparsest (three digits), and
// mixes that put the commas on every place of a 2-byte word and of a 16-character lane.
TEST(ByteArray, DecodesEveryMixOfElementLengths) {
  const std::vector<std::vector<std::uint8_t>> patterns = {
      {7}, {42}, {255}, {0, 10, 100}, {200, 200, 9}, {9, 99, 9, 250}, {1, 0, 19, 101, 255, 6}};
  for (const auto& pattern : patterns) {
    for (std::size_t count = 0; count < 90; ++count) {
      Bytes bytes;
      for (std::size_t i = 0; i < count; ++i) bytes.push_back(pattern[i % pattern.size()]);
      const std::string text = naive(bytes);
      for (const ByteArrayPath path : paths()) {
        auto r = decode(text, path);
        ASSERT_TRUE(r.ok()) << name(path) << " " << text << ": " << r.error();
        ASSERT_EQ(*r, bytes) << name(path) << " " << text;
      }
    }
  }
}

TEST(ByteArray, RejectsWhatIsNotAnArrayOfBytes) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "expected '[' at offset 0"},
      {" {}", "expected '[' at offset 1"},
      {"[256]", "number is out of the range 0 to 255 at offset 1"},
      {"[1,2,3,4,256,5,6,7]", "number is out of the range 0 to 255 at offset 9"},
      {"[10,20,2555,1]", "number is out of the range 0 to 255 at offset 7"},
      {"[99999999999999999999999]", "number is out of the range 0 to 255 at offset 1"},
      {"[-1]", "number is out of the range 0 to 255 at offset 1"},
      {"[1,-0,3]", "number is out of the range 0 to 255 at offset 3"},
      {"[1.0]", "number is not an integer at offset 1"},
      {"[1,2,3,1.5,6,7]", "number is not an integer at offset 7"},
      {"[1e2]", "number is not an integer at offset 1"},
      {"[01]", "number has a leading zero at offset 1"},
      {"[1,2,3,04,5,6]", "number has a leading zero at offset 7"},
      {"[\"1\"]", "expected a number from 0 to 255 at offset 1"},
      {"[null]", "expected a number from 0 to 255 at offset 1"},
      {"[[1]]", "expected a number from 0 to 255 at offset 1"},
      {"[1,{}]", "expected a number from 0 to 255 at offset 3"},
      {"[-]", "expected a number from 0 to 255 at offset 1"},
      {"[1 2]", "expected ',' or ']' at offset 3"},
      {"[1;2,3,4]", "expected ',' or ']' at offset 2"},
      {"[1,]", "expected a number, found ']' after ',' at offset 3"},
      {"[1", "unexpected end of input, expected ',' or ']' at offset 2"},
      {"[1,", "unexpected end of input, expected a number at offset 3"},
      {"[", "unexpected end of input, expected a number at offset 1"},
      {"[1]x", "unexpected text after the array at offset 3"},
      {"[1] [2]", "unexpected text after the array at offset 4"},
      {"[]]", "unexpected text after the array at offset 2"},
      // A whole block of empty elements, more than the block may write.
      {"[1" + std::string(95, ',') + "3]", "expected a number from 0 to 255 at offset 3"},
  };
  for (const ByteArrayPath path : paths()) {
    for (const auto& c : cases) {
      auto r = decode(c.text, path);
      ASSERT_FALSE(r.ok()) << name(path) << " " << c.text;
      EXPECT_EQ(r.error(), c.error) << name(path) << " " << c.text;
    }
  }
}

// The same faults deep inside long arrays, where whole blocks of elements are read at once.
TEST(ByteArray, FindsAFaultInsideALongArray) {
  struct Case {
    std::string element;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"256", "number is out of the range 0 to 255"},
      {"2555", "number is out of the range 0 to 255"},
      {"-1", "number is out of the range 0 to 255"},
      {"1.5", "number is not an integer"},
      {"1e2", "number is not an integer"},
      {"04", "number has a leading zero"},
      {"00", "number has a leading zero"},
      {"\"1\"", "expected a number from 0 to 255"},
      {"", "expected a number from 0 to 255"},
      {"[1]", "expected a number from 0 to 255"},
  };
  std::string head = "[";
  for (int i = 0; i < 100; ++i) head += "7,";
  std::string tail;
  for (int i = 0; i < 100; ++i) tail += ",7";
  for (const ByteArrayPath path : paths()) {
    for (const auto& c : cases) {
      auto r = decode(head + c.element + tail + "]", path);
      ASSERT_FALSE(r.ok()) << name(path) << " " << c.element;
      EXPECT_EQ(r.error(), c.error + " at offset " + std::to_string(head.size())) << name(path) << " " << c.element;
    }
  }

  std::string spaced = "[";
  Bytes expected;
  for (int i = 0; i < 300; ++i) {
    spaced += (i ? ", " : "") + std::to_string(i * 7 % 256);
    expected.push_back(static_cast<std::uint8_t>(i * 7 % 256));
  }
  for (const ByteArrayPath path : paths()) {
    auto r = decode(spaced + "]", path);
    ASSERT_TRUE(r.ok()) << name(path) << ": " << r.error();
    EXPECT_EQ(*r, expected) << name(path);
  }
}

// Decoding again into the same output: each result stands alone (nothing of the last one left, an
// error the same as into a fresh output), and room that is enough is kept.
TEST(ByteArray, DecodesIntoAReusedOutput) {
  std::mt19937 rng(5);
  const auto random = [&](std::size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
  };
  const Bytes large = random(100000), small = random(33), larger = random(300000);
  const std::string bad = "[1,2," + naive(small).substr(1, 60) + ",256]";
  for (const ByteArrayPath path : paths()) {
    Bytes out;
    ASSERT_TRUE(json::detail::decode_byte_array(naive(large), path, out).ok()) << name(path);
    EXPECT_EQ(out, large) << name(path);
    const std::size_t capacity = out.capacity();
    ASSERT_TRUE(json::detail::decode_byte_array(naive(small), path, out).ok()) << name(path);
    EXPECT_EQ(out, small) << name(path);
    EXPECT_EQ(out.capacity(), capacity) << name(path);

    const auto failed = json::detail::decode_byte_array(bad, path, out);
    ASSERT_FALSE(failed.ok()) << name(path);
    EXPECT_EQ(failed.error(), decode(bad, ByteArrayPath::exact).error()) << name(path);
    ASSERT_TRUE(json::detail::decode_byte_array("[]", path, out).ok()) << name(path);
    EXPECT_TRUE(out.empty()) << name(path);
    ASSERT_TRUE(json::detail::decode_byte_array(naive(larger), path, out).ok()) << name(path);
    EXPECT_EQ(out, larger) << name(path);
  }
}

// Random edits of long arrays: the decoder accepts exactly what the strict reader reads as an array
// of non-negative integers up to 255, with the same values.
TEST(ByteArray, AgreesWithTheStrictReaderOnEditedArrays) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes(100 + rng() % 200);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string text = encode(bytes);
    edit(text, rng() % 3, rng);
    std::optional<Bytes> expected;
    if (auto v = json::parse_strict(text); v.ok() && v->is_array()) {
      expected.emplace();
      for (const auto& e : *v) {
        if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255) {
          expected.reset();
          break;
        }
        expected->push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
      }
    }
    auto got = json::decode_byte_array(text);
    ASSERT_EQ(got.ok(), expected.has_value()) << text << (got.ok() ? "" : " -> " + got.error());
    if (got.ok()) {
      EXPECT_EQ(*got, *expected) << text;
    }
  }
}

// The block paths against the exact one: the same bytes or the same error, for a doubtful element at
// every place across two block boundaries (elements of one to three digits around it, so it meets
// every alignment) and for random edits of long arrays.
TEST(ByteArray, EveryPathDecodesAsTheExactOne) {
  const auto expect_same = [](const std::string& text) {
    const auto exact = decode(text, ByteArrayPath::exact);
    for (const ByteArrayPath path : paths()) {
      const auto got = decode(text, path);
      ASSERT_EQ(got.ok(), exact.ok()) << name(path) << " " << text;
      if (got.ok()) {
        ASSERT_EQ(*got, *exact) << name(path) << " " << text;
      } else {
        ASSERT_EQ(got.error(), exact.error()) << name(path) << " " << text;
      }
    }
  };

  const std::vector<std::string> doubtful = {
      "0",    "9",   "10",  "99",  "100", "199", "200", "249", "250", "255", "256", "260", "299", "300", "999",
      "1000", "00",  "01",  "000", "012", "099", "-1",  "-0",  "1.5", "1e2", "",    " 7", "7 ",  "\"7\"",
      "[7]",  "7]",  "7,,", "1111111111111111111111111111111111111111111111111111111111111111111111",
  };
  std::mt19937 rng(11);
  const auto filler = [&](std::size_t length) {
    std::string s;
    while (s.size() < length) s += std::to_string(rng() % 2 ? rng() % 256 : rng() % 10) + ",";
    return s;
  };
  for (const auto& element : doubtful) {
    for (std::size_t at = 0; at < 140; ++at) {
      std::string before = filler(at);
      before.resize(at);
      // The filler is cut at exactly that many characters, often inside a number, which then runs
      // into the doubtful element: more shapes, at every place.
      expect_same("[" + before + element + "," + filler(200) + "7]");
      expect_same("[" + before + element + "]");
    }
  }

  for (int round = 0; round < 3000; ++round) {
    Bytes bytes(50 + rng() % 400);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 10 : rng());
    std::string text = encode(bytes, ByteArrayPath::exact);
    edit(text, rng() % 4, rng);
    expect_same(text);
  }
}

}  // namespace
