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

// The image is the page's: it ends with the page, and counts against the page's pixels.
vk::Result<json> add_image(const ModuleCall& mc, RgbaImage image) {
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  VK_TRY_ASSIGN(const ResourceId rid,
                mc.app.resources().add_for(std::make_shared<ImageResource>(std::move(image)), mc.call.page.get(), pixels));
  return json(rid);
}

}  // namespace

void add_image_commands(std::vector<ModuleCommand>& out) {
  std::vector<ModuleCommand> image;
  image.push_back(command("image", "new", {"rgba", "width", "height"},
                          [](const ModuleCall& mc, std::vector<std::uint8_t> rgba, std::uint32_t width,
                             std::uint32_t height) -> vk::Result<json> {
                            RgbaImage img{std::move(rgba), width, height};
                            if (width == 0 || height == 0)
                              return mc.args.invalid("width", "an image needs a width and a height of at least 1");
                            const auto expected = RgbaImage::bytes_for(width, height);
                            const std::string got = std::to_string(img.rgba.size());
                            if (!expected)
                              return mc.args.invalid("rgba", "width x height x 4 bytes is past any size, got " + got);
                            if (img.rgba.size() != *expected)
                              return mc.args.invalid("rgba", "expected width x height x 4 = " +
                                                                 std::to_string(*expected) + " bytes, got " + got);
                            return add_image(mc, std::move(img));
                          }));
  image.push_back(command("image", "from_bytes", {"bytes"},
                          [](const ModuleCall& mc, std::vector<std::uint8_t> bytes) -> vk::Result<json> {
                            VK_TRY_ASSIGN(RgbaImage img, decode_image(bytes));
                            return add_image(mc, std::move(img));
                          }));
  image.push_back(
      command("image", "from_path", {"path"}, [](const ModuleCall& mc, std::string path) -> vk::Result<json> {
        VK_TRY_ASSIGN(auto bytes, read_image_file(path));
        VK_TRY_ASSIGN(RgbaImage img, decode_image(bytes));
        return add_image(mc, std::move(img));
      }));
  for (bool size : {true, false}) {
    image.push_back(command("image", size ? "size" : "rgba", {"rid"},
                            [size](const ModuleCall& mc, ResourceId rid) -> vk::Result<json> {
                              VK_TRY_ASSIGN(auto held, mc.app.resources().get_as<ImageResource>(rid, "an image", mc.call.page.get()));
                              if (size) return json{{"width", held->image.width}, {"height", held->image.height}};
                              return json(held->image.rgba);
                            }));
  }
  // Pixels and image files run to tens of MiB: their bytes are read and decoded off the main thread.
  // The image joins the resource table, which any thread may fill.
  for (ModuleCommand& c : image) {
    c.runs = Runs::image_worker;
    out.push_back(std::move(c));
  }
}

void add_resources_commands(std::vector<ModuleCommand>& out) {
  out.push_back(command("resources", "close", {"rid"}, [](const ModuleCall& mc, ResourceId rid) -> vk::Result<json> {
    if (!mc.app.resources().close(rid, mc.call.page.get())) return vk::error("resource " + std::to_string(rid) + " not found");
    return json(nullptr);
  }));
}

}  // namespace webshell
