// The image module (images from RGBA pixels, image files or their bytes; their size and pixels read
// back) and the resources module (letting go of a resource id).
#include "modules.hpp"

#include <webshell/image_decode.hpp>

#include <vk/text.hpp>

#include <cstdint>
#include <fstream>
#include <vector>

namespace webshell {
namespace {

using nlohmann::json;

// Image files larger than this are refused before they are read.
constexpr std::uintmax_t kMaxImageFile = 64u << 20;

vk::Result<std::vector<std::uint8_t>> byte_list(const CallArgs& args, std::string_view key) {
  VK_TRY_ASSIGN(const json* v, args.find(key));
  if (!v->is_array()) return args.invalid(key, invalid_type(*v, "a sequence of bytes"));
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (const json& item : *v) {
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255)
      return args.invalid(key, invalid_type(item, "u8"));
    out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return out;
}

vk::Result<std::vector<std::uint8_t>> read_image_file(const std::string& text) {
  const std::filesystem::path path = vk::text::utf8_path(text);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return vk::error("failed to read image file " + text + ": " + vk::text::system_error_text(ec));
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
