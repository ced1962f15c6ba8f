/*
 * Tests how a command call's payload is decoded into typed arguments for the program's command
 * table. decode looks a command up by exact name, parses the optional JSON text and runs
 * decode_args, and Decoded then reads each decoded value back by its key through read_arg. One
 * test pins the table's size, the uniqueness of its names and exact-name lookup. One pins the full
 * error text for each rejected payload, and one checks which payloads are accepted and what values
 * a body would receive.
 */
#include <lib/args.hpp>
#include <lib/program_commands.hpp>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace {

using vorkel::lib::decode_args;
using vorkel::close_behavior::ClosePromptDecision;
using vorkel::lib::FileSaveRequest;
using vorkel::lib::WebviewBounds;
using OptionalJson = std::optional<nlohmann::json>;
using OptionalText = std::optional<std::string>;

// A call's decoded arguments, read by key as the body's parameter types.
struct Decoded {
  // Points into the table returned by program_commands(), so it is valid only while that table is;
  // its params give the key order that args follows.
  const vorkel::lib::CommandEntry* entry;
  // One decoded value per parameter, at the same index as that parameter in entry->params.
  vorkel::lib::Args args;

  // Finds the key's index by a linear scan of the parameters and converts the value at that index
  // to T; a key that is not a parameter throws std::out_of_range instead of yielding a default.
  template <class T>
  T get(std::string_view key) const {
    for (std::size_t i = 0; i < entry->params.size(); ++i) {
      if (entry->params[i].key == key) return vorkel::lib::read_arg<T>(vorkel::lib::ArgValue(args.at(i)));
    }
    throw std::out_of_range("no parameter " + std::string(key));
  }
};

// Decodes `payload` (JSON text, or nullptr for a bytes payload) for `command`.
vk::Result<Decoded> decode(const char* command, const char* payload) {
  // Lookup is by exact name; nullptr means the command is not in the table and becomes an error
  // Result rather than an exception.
  const auto* found = vorkel::lib::find_command(vorkel::lib::program_commands(), command);
  if (found == nullptr) return vk::error("not found");
  const auto* entry = &found->entry;
  // Left empty for a null payload, which CallArgs takes as a bytes payload; nlohmann::json::parse
  // throws on text that is not JSON, so every case here passes valid JSON text.
  std::optional<nlohmann::json> p;
  if (payload) p = nlohmann::json::parse(payload);
  // VK_TRY_ASSIGN returns decode_args' error from this function unchanged, so the text a test
  // compares is exactly the decoder's.
  VK_TRY_ASSIGN(auto args, decode_args(*entry, webshell::CallArgs(command, std::move(p))));
  return Decoded{entry, std::move(args)};
}

// Pins the count at 47, checks that no two entries share a name, and shows that lookup matches
// only the exact name: a changed case, a stray space, a prefix, a plugin-style name or the empty
// string all find nothing.
TEST(Commands, FortySevenExactNames) {
  const auto& table = vorkel::lib::program_commands();
  EXPECT_EQ(table.size(), 47u);
  std::set<std::string_view> names;
  for (const auto& c : table) names.insert(c.entry.name);
  // The set drops duplicates, so equal sizes mean every name in the table is distinct.
  EXPECT_EQ(names.size(), table.size());
  for (const char* miss : {"Close_behavior_get", "CLOSE_BEHAVIOR_GET", "close_behavior_get ", " close_behavior_get",
                           "close_behavior", "plugin:app|version", ""}) {
    EXPECT_EQ(vorkel::lib::find_command(table, miss), nullptr) << miss;
  }
  // A control case: a real name is found, so the misses above do not come from a lookup that fails
  // for every name.
  EXPECT_NE(vorkel::lib::find_command(table, "updates_channel_set"), nullptr);
}

// One rejected call: the command name, its JSON payload or nullptr for a bytes payload, and the
// exact error text expected.
struct ErrorCase {
  const char* command;
  const char* payload;
  const char* error;
};

// Each case fails on one point, so its text shows which check runs first and how the offending
// value is printed: 1e3 is read as floating point and printed `1000.0`, and 4294967296 is one past
// the u32 maximum 4294967295.
TEST(Args, ErrorTexts) {
  const ErrorCase cases[] = {
      // A bytes payload for a command with JSON arguments.
      {"locale_changed", nullptr,
       "command locale_changed expected a value for key locale but the IPC call used a bytes payload"},
      {"cua_set_stop_hotkey", nullptr,
       "command cua_set_stop_hotkey expected a value for key shortcut but the IPC call used a bytes payload"},
      // Missing keys; a payload that is not an object has none.
      {"window_fullscreen", "{}", "command window_fullscreen missing required key fullscreen"},
      {"window_fullscreen", "[true]", "command window_fullscreen missing required key fullscreen"},
      {"browser_attach", R"({"leaseId":"l","bounds":{"x":0,"y":0,"width":1,"height":1}})",
       "command browser_attach missing required key initialUrl"},
      {"close_prompt_respond", R"({"decision":"quit","remember":true})",
       "command close_prompt_respond missing required key markConfirmed"},
      {"file_drag_prepare", R"({"requestId":"r"})", "command file_drag_prepare missing required key source"},
      // Wrong kinds.
      {"window_fullscreen", R"({"fullscreen":null})",
       "invalid args `fullscreen` for command `window_fullscreen`: invalid type: null, expected a boolean"},
      {"window_fullscreen", R"({"fullscreen":1})",
       "invalid args `fullscreen` for command `window_fullscreen`: invalid type: integer `1`, expected a boolean"},
      {"locale_changed", R"({"locale":7.5})",
       "invalid args `locale` for command `locale_changed`: invalid type: floating point `7.5`, expected a string"},
      {"locale_changed", R"({"locale":null})",
       "invalid args `locale` for command `locale_changed`: invalid type: null, expected a string"},
      {"cua_set_stop_hotkey", R"({"shortcut":true})",
       "invalid args `shortcut` for command `cua_set_stop_hotkey`: invalid type: boolean `true`, expected a string"},
      {"read_dropped_paths", R"({"paths":"a"})",
       "invalid args `paths` for command `read_dropped_paths`: invalid type: string \"a\", expected a sequence"},
      {"read_dropped_paths", R"({"paths":["a",1]})",
       "invalid args `paths` for command `read_dropped_paths`: invalid type: integer `1`, expected a string"},
      // Unsigned 32-bit range and whole numbers only.
      {"cua_set_floating_bar", R"({"visible":true,"sharedCount":-1})",
       "invalid args `sharedCount` for command `cua_set_floating_bar`: invalid value: integer `-1`, expected u32"},
      {"cua_set_floating_bar", R"({"visible":true,"sharedCount":4294967296})",
       "invalid args `sharedCount` for command `cua_set_floating_bar`: invalid value: integer `4294967296`, expected u32"},
      {"cua_set_floating_bar", R"({"visible":true,"sharedCount":2.0})",
       "invalid args `sharedCount` for command `cua_set_floating_bar`: invalid type: floating point `2.0`, expected u32"},
      {"cua_set_floating_bar", R"({"visible":true,"sharedCount":1e3})",
       "invalid args `sharedCount` for command `cua_set_floating_bar`: invalid type: floating point `1000.0`, expected u32"},
      {"cua_set_floating_bar", R"({"visible":true,"sharedCount":"3"})",
       "invalid args `sharedCount` for command `cua_set_floating_bar`: invalid type: string \"3\", expected u32"},
      // The first failing parameter wins.
      {"cua_set_floating_bar", R"({"sharedCount":-1})", "command cua_set_floating_bar missing required key visible"},
      // Enumerations.
      {"close_prompt_respond", R"({"decision":"later","remember":false,"markConfirmed":false})",
       "invalid args `decision` for command `close_prompt_respond`: unknown variant `later`, expected one of "
       "`minimize`, `quit`, `cancel`"},
      {"close_prompt_respond", R"({"decision":"Quit","remember":false,"markConfirmed":false})",
       "invalid args `decision` for command `close_prompt_respond`: unknown variant `Quit`, expected one of "
       "`minimize`, `quit`, `cancel`"},
      {"close_behavior_set", R"({"behavior":"minimize"})",
       "invalid args `behavior` for command `close_behavior_set`: unknown variant `minimize`, expected one of "
       "`minimize_to_tray`, `quit`, `ask`"},
      {"close_behavior_set", R"({"behavior":{"quit":1}})",
       "invalid args `behavior` for command `close_behavior_set`: invalid type: integer `1`, expected unit variant"},
      {"close_behavior_set", R"({"behavior":{"quit":null,"ask":null}})",
       "invalid args `behavior` for command `close_behavior_set`: invalid value: map, expected map with a single key"},
      {"close_behavior_set", R"({"behavior":2})",
       "invalid args `behavior` for command `close_behavior_set`: invalid type: integer `2`, expected a variant name"},
      // Structures.
      {"browser_set_bounds", R"({"leaseId":"l","bounds":{"x":0,"y":0,"width":1}})",
       "invalid args `bounds` for command `browser_set_bounds`: missing field `height`"},
      {"platform_set_bounds", R"({"bounds":{"x":"0","y":0,"width":1,"height":1}})",
       "invalid args `bounds` for command `platform_set_bounds`: invalid type: string \"0\", expected f64"},
      {"platform_set_bounds", R"({"bounds":"0,0,1,1"})",
       "invalid args `bounds` for command `platform_set_bounds`: invalid type: string \"0,0,1,1\", expected struct WebviewBounds"},
      {"platform_set_bounds", R"({"bounds":[10,20,300]})",
       "invalid args `bounds` for command `platform_set_bounds`: invalid length 3, expected struct WebviewBounds with 4 elements"},
      {"platform_set_bounds", R"({"bounds":[10,20,300,200,5]})",
       "invalid args `bounds` for command `platform_set_bounds`: invalid length 5, expected fewer elements in array"},
      {"browser_set_bounds", R"({"leaseId":"l","bounds":[10,null,300,200]})",
       "invalid args `bounds` for command `browser_set_bounds`: invalid type: null, expected f64"},
      {"browser_set_bounds", R"({"leaseId":"l","bounds":{"height":1}})",
       "invalid args `bounds` for command `browser_set_bounds`: missing field `x`"},
      {"file_save", R"({"request":{"url":"https://x/"}})",
       "invalid args `request` for command `file_save`: missing field `mode`"},
      {"file_save", R"({"request":{"url":"https://x/","mode":"saveAs","name":5}})",
       "invalid args `request` for command `file_save`: invalid type: integer `5`, expected a string"},
      {"file_save", R"({"request":{}})", "invalid args `request` for command `file_save`: missing field `url`"},
      {"file_save", R"({"request":"https://x/"})",
       "invalid args `request` for command `file_save`: invalid type: string \"https://x/\", expected struct FileSaveRequest"},
      {"file_save", R"({"request":["https://x/",null,"saveAs"]})",
       "invalid args `request` for command `file_save`: invalid length 3, expected struct FileSaveRequest with 4 elements"},
      {"file_save", R"({"request":["https://x/",null,null,"saveAs",1]})",
       "invalid args `request` for command `file_save`: invalid length 5, expected fewer elements in array"},
      {"file_save", R"({"request":["https://x/",5]})",
       "invalid args `request` for command `file_save`: invalid type: integer `5`, expected a string"},
  };
  // ASSERT_FALSE ends the whole test at the first case that unexpectedly decodes, so r.error() is
  // read only from failed results.
  for (const ErrorCase& c : cases) {
    const auto r = decode(c.command, c.payload);
    ASSERT_FALSE(r.ok()) << c.command << " " << (c.payload ? c.payload : "(bytes)");
    EXPECT_EQ(r.error(), c.error);
  }
}

// Checks what decodes and what a body would receive: unknown keys are ignored, an optional reads
// absent and null alike as nullopt, an enumeration takes a bare name or a one-key map with null,
// and a structure takes an object or a four-element array.
TEST(Args, AcceptedValues) {
  // Commands without arguments take any payload, bytes included.
  for (const char* p : {static_cast<const char*>(nullptr), "{}", "[1]", "null", R"({"x":1})"}) {
    // A command with no parameters does not check its payload, so a JSON array, null, an object
    // with stray keys or a bytes payload all decode.
    EXPECT_TRUE(decode("close_behavior_get", p).ok()) << (p ? p : "(bytes)");
  }

  // 4294967295 is the u32 maximum, accepted where 4294967296 failed above; the unknown key extra
  // is ignored and the absent statusLabel reads as nullopt.
  auto bar = decode("cua_set_floating_bar", R"({"visible":false,"sharedCount":4294967295,"stopLabel":"Stop","extra":[]})");
  ASSERT_TRUE(bar.ok()) << bar.error();
  EXPECT_FALSE(bar->get<bool>("visible"));
  EXPECT_EQ(bar->get<std::uint32_t>("sharedCount"), 4294967295u);
  EXPECT_EQ(bar->get<OptionalText>("stopLabel"), "Stop");
  EXPECT_EQ(bar->get<OptionalText>("statusLabel"), std::nullopt);
  // 0 is the lower end of the u32 range, where -1 failed above.
  EXPECT_EQ(decode("cua_set_floating_bar", R"({"visible":true,"sharedCount":0})")->get<std::uint32_t>("sharedCount"), 0u);

  // An absent key and an explicit null both give nullopt for an optional string.
  for (const char* p : {"{}", R"({"shortcut":null})"}) {
    auto hk = decode("cua_set_stop_hotkey", p);
    ASSERT_TRUE(hk.ok());
    EXPECT_EQ(hk->get<OptionalText>("shortcut"), std::nullopt) << p;
  }
  EXPECT_EQ(decode("cua_set_stop_hotkey", R"({"shortcut":"Ctrl+Shift+K"})")->get<OptionalText>("shortcut"), "Ctrl+Shift+K");

  // The same variant written as a bare name or as a map from that name to null decodes to the same
  // value.
  for (const char* p : {R"({"decision":"cancel","remember":true,"markConfirmed":false})",
                        R"({"decision":{"cancel":null},"remember":true,"markConfirmed":false})"}) {
    auto d = decode("close_prompt_respond", p);
    ASSERT_TRUE(d.ok()) << p;
    EXPECT_EQ(d->get<ClosePromptDecision>("decision"), ClosePromptDecision::Cancel);
    EXPECT_TRUE(d->get<bool>("remember"));
  }
  using vorkel::close_behavior::CloseBehavior;
  // One case per variant, mixing both enumeration forms; names match case-sensitively, as `Quit`
  // was refused above.
  const std::pair<const char*, CloseBehavior> behaviors[] = {
      {R"({"behavior":"minimize_to_tray"})", CloseBehavior::MinimizeToTray},
      {R"({"behavior":"quit"})", CloseBehavior::Quit},
      {R"({"behavior":{"ask":null}})", CloseBehavior::Ask},
  };
  for (const auto& [p, behavior] : behaviors) {
    auto b = decode("close_behavior_set", p);
    ASSERT_TRUE(b.ok()) << p;
    EXPECT_EQ(b->get<CloseBehavior>("behavior"), behavior) << p;
  }

  // The extra field z is ignored and y:2 reads as the double 2.0, so the object compares equal to
  // {-1.5, 2, 3, 4}.
  auto attach = decode("browser_attach",
                       R"({"leaseId":"l","initialUrl":"about:blank","bounds":{"x":-1.5,"y":2,"width":3,"height":4,"z":9}})");
  ASSERT_TRUE(attach.ok());
  EXPECT_EQ(attach->get<WebviewBounds>("bounds"), (WebviewBounds{-1.5, 2, 3, 4}));
  // The array form, with any JSON numbers, gives the same rectangle.
  EXPECT_EQ(decode("browser_set_bounds", R"({"leaseId":"l","bounds":[-1.5,2,3e0,4]})")->get<WebviewBounds>("bounds"),
            (WebviewBounds{-1.5, 2, 3, 4}));

  // A null mediaType reads as nullopt; the struct's fields run url, mode, mediaType, name.
  auto save = decode("file_save", R"({"request":{"url":"u","mode":"saveAs","mediaType":null,"name":"n.txt"}})");
  ASSERT_TRUE(save.ok());
  EXPECT_EQ(save->get<FileSaveRequest>("request"), (FileSaveRequest{"u", "saveAs", std::nullopt, "n.txt"}));
  // The array form: url, name, mediaType, mode.
  auto array = decode("file_save", R"({"request":["u",null,null,"saveAs"]})");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->get<FileSaveRequest>("request"), (FileSaveRequest{"u", "saveAs", std::nullopt, std::nullopt}));
  // The array order url, name, mediaType, mode differs from the struct's order: here "n" lands in
  // name and "x" in mode.
  EXPECT_EQ(decode("file_save", R"({"request":["u","n","image/png","x"]})")->get<FileSaveRequest>("request"),
            (FileSaveRequest{"u", "x", "image/png", "n"}));

  // A drag source is any value; what does not fit reads as absent.
  using vorkel::file_bridge::DragSource;
  // Unlike the structures above, each drag source here decodes: a non-object or a field of the
  // wrong kind becomes an empty field. In bytes only whole numbers are kept and they wrap modulo
  // 256, so 300 becomes 44 while "x", 2.5 and -1 are dropped, giving {1, 44, 2}.
  const std::pair<const char*, DragSource> sources[] = {
      {"null", DragSource{}},
      {"[1]", DragSource{}},
      {R"({"kind":"bytes","name":"n.bin","bytes":[1,300,"x",2.5,-1,2],"address":"a"})",
       DragSource{"bytes", "n.bin", std::vector<std::uint8_t>{1, 44, 2}, "a"}},
      {R"({"kind":7,"name":null,"bytes":{},"address":[]})", DragSource{}},
  };
  for (const auto& [source, expected] : sources) {
    // Each source is spliced into a full payload, so requestId is present in every case and only
    // source varies.
    auto drag = decode("file_drag_prepare", (std::string(R"({"requestId":"r","source":)") + source + "}").c_str());
    ASSERT_TRUE(drag.ok()) << source;
    EXPECT_EQ(drag->get<DragSource>("source"), expected) << source;
  }

  // An absent optional JSON argument reads as nullopt, a present one as the value unchanged.
  EXPECT_EQ(decode("windows_appearance", "{}")->get<OptionalJson>("options"), std::nullopt);
  EXPECT_EQ(decode("windows_appearance", R"({"options":{"a":1}})")->get<OptionalJson>("options"),
            nlohmann::json({{"a", 1}}));
  // An empty array is a valid sequence and gives an empty vector.
  EXPECT_EQ(decode("read_dropped_paths", R"({"paths":[]})")->get<std::vector<std::string>>("paths"), std::vector<std::string>{});
}

}  // namespace
