/*
 * Checks that json::Reply, built from null, a bool, a string, an Ordered, a Value or text already
 * written by ObjectWriter, dumps as compact JSON. Only the written form reports a null value().
 */
#include <vk/reply.hpp>

#include <gtest/gtest.h>

#include <string>

namespace json = vk::json;

namespace {

// Case numbers 0 to 4 return a value, and anything higher returns written text.
json::Reply answer_of(int which) {
  json::Ordered written_order;
  written_order["z"] = 1;
  written_order["a"] = 2;
  switch (which) {
    case 0: return nullptr;
    case 1: return true;
    case 2: return "h\xC3\xA9";
    case 3: return written_order;
    case 4: return json::Value{{"z", 1}, {"a", 2}};
    default: {
      std::string out;
      json::ObjectWriter w(out);
      w.bytes("bytes", std::vector<std::uint8_t>{1, 2, 255}).value("mediaType", json::Value("image/png"));
      w.finish();
      return json::Reply::written(std::move(out));
    }
  }
}

TEST(Reply, WritesTheValueOnceAsCompactJson) {
  const struct {
    int which;
    const char* text;
    bool is_value;
  } cases[] = {
      {0, "null", true},
      {1, "true", true},
      {2, "\"h\xC3\xA9\"", true},
      {3, R"({"z":1,"a":2})", true},  // keys in the order they were written
      {4, R"({"a":2,"z":1})", true},  // a Value's keys are sorted already
      {5, R"({"bytes":[1,2,255],"mediaType":"image/png"})", false},
  };
  for (const auto& c : cases) {
    const json::Reply reply = answer_of(c.which);
    EXPECT_EQ(reply.value() != nullptr, c.is_value) << c.which;
    EXPECT_EQ(reply.dump(), c.text) << c.which;
    // Dumping a temporary reply must give the same text as dumping the named const one.
    EXPECT_EQ(answer_of(c.which).dump(), c.text) << c.which;  // the moving form
  }
}

}  // namespace
