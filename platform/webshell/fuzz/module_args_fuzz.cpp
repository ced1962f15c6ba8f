// The module table's argument readers, which read a page's payload text without making a tree of it:
// whatever the text, each reader answers a value or an error, and where the JSON library reads the
// text as an object, each value agrees with the library's.
#include <webshell/ipc.hpp>
#include "modules.hpp"

#include <vk/fuzz_check.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;
using webshell::ArgRead;
using webshell::CallArgs;

constexpr std::string_view kKeys[] = {"a", "b", "rid", "items", "bytes", "options", ""};

template <class T>
vk::Result<T> read(const CallArgs& args, std::string_view key) {
  auto r = ArgRead<T>::read(args, key);
  if (!r) VK_FUZZ_CHECK(!r.error().empty());
  return r;
}

// Every reader on every key; `tree` is the library's reading of the whole payload, if any.
void check(const CallArgs& args, const json* tree, int depth) {
  for (std::string_view key : kKeys) {
    const json* want = nullptr;
    if (tree && tree->contains(key)) want = &(*tree)[std::string(key)];

    auto text = read<std::string>(args, key);
    auto number = read<std::uint32_t>(args, key);
    auto flag = read<bool>(args, key);
    auto real = read<double>(args, key);
    auto texts = read<std::vector<std::string>>(args, key);
    auto bytes = read<std::vector<std::uint8_t>>(args, key);
    auto options = read<CallArgs>(args, key);
    (void)read<std::optional<std::string>>(args, key);
    if (!tree) continue;

    VK_FUZZ_CHECK(text.ok() == (want && want->is_string()));
    if (text) VK_FUZZ_CHECK(*text == want->get<std::string>());
    const bool is_u32 = want && want->is_number_unsigned() &&
                        want->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
    VK_FUZZ_CHECK(number.ok() == is_u32);
    if (number) VK_FUZZ_CHECK(*number == want->get<std::uint64_t>());
    VK_FUZZ_CHECK(flag.ok() == (want && want->is_boolean()));
    VK_FUZZ_CHECK(real.ok() == (want && want->is_number()));
    if (texts) VK_FUZZ_CHECK(want->is_array() && texts->size() == want->size());
    bool all_bytes = want && want->is_array();
    if (all_bytes)
      for (const json& e : *want) all_bytes = all_bytes && e.is_number_unsigned() && e.get<std::uint64_t>() <= 255;
    VK_FUZZ_CHECK(bytes.ok() == all_bytes);
    if (bytes) {
      VK_FUZZ_CHECK(bytes->size() == want->size());
      for (std::size_t i = 0; i < bytes->size(); ++i) VK_FUZZ_CHECK((*bytes)[i] == (*want)[i].get<std::uint64_t>());
    }
    // Absent or null options read as an empty map; a map is read as arguments in its own right.
    VK_FUZZ_CHECK(options.ok() == (!want || want->is_null() || want->is_object()));
    if (options && want && want->is_object() && depth < 3) check(*options, want, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  webshell::Call call;
  call.command = "plugin:fuzz|read";
  call.json.assign(reinterpret_cast<const char*>(data), size);
  json tree = json::parse(call.json.empty() ? std::string("{}") : call.json, nullptr, false);
  webshell::read_module_arguments(call);
  VK_FUZZ_CHECK(call.args != nullptr);
  // The readers refuse, as a whole, a text their scanner refuses (a duplicate key, nesting past its
  // cap) where the library may take it: compare values only where the readers read the text.
  const auto probe = call.args->find("a", false);
  const bool readable = probe.ok() || !probe.error().starts_with("invalid args for command `");
  const bool object = !tree.is_discarded() && tree.is_object();
  check(*call.args, readable && object ? &tree : nullptr, 0);
  return 0;
}
