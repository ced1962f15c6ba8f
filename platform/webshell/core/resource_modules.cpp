// The image module (images from RGBA pixels, image files or their bytes; their size and pixels read
// back) and the resources module (letting go of a resource id).
#include "modules.hpp"

#include <webshell/image_decode.hpp>

#include <vk/json.hpp>
#include <vk/json_scan.hpp>
#include <vk/text.hpp>

#include <cstdint>
#include <fstream>
#include <vector>

namespace webshell {
namespace {

using nlohmann::json;

// Image files larger than this are refused before they are read.
constexpr std::uintmax_t kMaxImageFile = 64u << 20;

// Read straight from the text: an image's pixels may be tens of MiB, far too many for a tree.
vk::Result<std::vector<std::uint8_t>> byte_list(const CallArgs& args, std::string_view key) {
  VK_TRY_ASSIGN(const CallArgs::RawValue* v, args.raw(key));
  if (v->kind != vk::json::Kind::Array) return args.invalid(key, invalid_type(*v, "a sequence of bytes"));
  auto bytes = vk::json::decode_byte_array(v->text);
  if (bytes) return std::move(*bytes);
  // The answer names the first element that is not a byte.
  std::string mismatch;
  vk::json::each_element(v->text, [&](std::string_view element, vk::json::Kind kind) {
    if (kind == vk::json::Kind::Number) {
      const json n = json::parse(element);
      if (n.is_number_unsigned() && n.get<std::uint64_t>() <= 255) return true;
    }
    mismatch = invalid_type(CallArgs::RawValue{element, kind}, "u8");
    return false;
  });
  return args.invalid(key, mismatch.empty() ? bytes.error() : mismatch);
}

vk::Result<std::vector<std::uint8_t>> read_image_file(const std::string& text) {
  const std::filesystem::path path = vk::text::utf8_path(text);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return vk::text::system_error(ec, "failed to read image file " + text);
  if (size > kMaxImageFile) return vk::error("failed to read image file " + text + ": larger than 64 MiB");
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return vk::error("failed to read image file " + text);
  return bytes;
}

json add_image(App& app, RgbaImage image) {
  return app.resources().add(std::make_shared<ImageResource>(std::move(image)));
}

}  // namespace

vk::Result<json> image_command(App& app, const ModuleCall& mc, const CallArgs& args) {
  const std::string& cmd = mc.command;
  if (cmd == "new") {
    RgbaImage image;
    VK_TRY_ASSIGN(image.rgba, byte_list(args, "rgba"));
    VK_TRY_ASSIGN(image.width, args.u32("width"));
    VK_TRY_ASSIGN(image.height, args.u32("height"));
    const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
    if (image.width == 0 || image.height == 0)
      return args.invalid("width", "an image needs a width and a height of at least 1");
    if (image.rgba.size() != expected)
      return args.invalid("rgba", "expected width x height x 4 = " + std::to_string(expected) + " bytes, got " +
                                      std::to_string(image.rgba.size()));
    return add_image(app, std::move(image));
  }
  if (cmd == "from_bytes" || cmd == "from_path") {
    std::vector<std::uint8_t> bytes;
    if (cmd == "from_bytes") {
      VK_TRY_ASSIGN(bytes, byte_list(args, "bytes"));
    } else {
      VK_TRY_ASSIGN(std::string path, args.text("path"));
      VK_TRY_ASSIGN(bytes, read_image_file(path));
    }
    VK_TRY_ASSIGN(RgbaImage image, decode_image(bytes));
    return add_image(app, std::move(image));
  }
  if (cmd == "size" || cmd == "rgba") {
    VK_TRY_ASSIGN(ResourceId rid, args.u32("rid"));
    VK_TRY_ASSIGN(auto image, app.resources().get_as<ImageResource>(rid, "an image"));
    if (cmd == "size") return json{{"width", image->image.width}, {"height", image->image.height}};
    return json(image->image.rgba);
  }
  return vk::error(not_supported_here_text(mc.call.command));
}

vk::Result<json> resources_command(App& app, const ModuleCall& mc, const CallArgs& args) {
  if (mc.command != "close") return vk::error(not_supported_here_text(mc.call.command));
  VK_TRY_ASSIGN(ResourceId rid, args.u32("rid"));
  if (!app.resources().close(rid)) return vk::error("resource " + std::to_string(rid) + " not found");
  return json(nullptr);
}

}  // namespace webshell
