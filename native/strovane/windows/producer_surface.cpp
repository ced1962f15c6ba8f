// The producer's shared surfaces on Windows: keyed-mutex B8G8R8A8 textures shared by NT handles,
// made on the client's device and written from the CPU under the keyed mutex. Written against
// ProducerGpu only, so the native tests run it against a fake GPU.

#include "producer.hpp"
#include "producer_gpu.hpp"

namespace zyr_strovane {
namespace {

bool failed(int32_t hresult) { return hresult < 0; }

// What surface.native points to.
struct TextureSurface {
  std::unique_ptr<GpuObject> texture;
  std::unique_ptr<GpuObject> keyed_mutex;
  std::unique_ptr<GpuObject> shared_handle;

  ~TextureSurface() {
    // The handle first: no one can open the texture by it while it goes.
    shared_handle.reset();
    keyed_mutex.reset();
    texture.reset();
  }
};

TextureSurface* texture_of(const zyr_strovane_surface& surface) { return static_cast<TextureSurface*>(surface.native); }

void* native_of(const std::unique_ptr<GpuObject>& object) { return object ? object->native() : nullptr; }

}  // namespace

vk::Result<void> producer_hello(zyr_strovane_client& client, void* device, Packet& hello) {
  std::unique_ptr<ProducerGpu> gpu = open_producer_gpu(device);
  if (!gpu) return vk::error("D3D11 hardware device unavailable");
  client.gpu = gpu.release();
  std::string adapter = client.gpu->adapter();
  if (adapter.size() < sizeof hello.text) set_text(hello, adapter);
  hello.flags = keyed_mutex_textures | transferable_tx | producer_local_handles;
  return {};
}

void release_producer_device(zyr_strovane_client& client) {
  delete client.gpu;
  client.gpu = nullptr;
}

uint64_t surface_request_bytes(uint32_t width, uint32_t height) { return uint64_t{width} * height * 4; }

vk::Result<void> create_surface_resource(zyr_strovane_surface& surface) {
  destroy_surface_resource(surface);
  ProducerGpu* gpu = surface.client->gpu;
  // A step that fails gives back what the earlier steps made, when `made` goes.
  auto made = std::make_unique<TextureSurface>();
  if (gpu == nullptr || failed(gpu->create_texture(surface.width, surface.height, made->texture)) || !made->texture) {
    return vk::error("D3D11 shared texture allocation failed");
  }
  if (failed(gpu->keyed_mutex(*made->texture, made->keyed_mutex)) || !made->keyed_mutex) {
    return vk::error("DXGI producer keyed mutex unavailable");
  }
  if (failed(gpu->share(*made->texture, made->shared_handle)) || !made->shared_handle) {
    return vk::error("DXGI shared handle creation failed");
  }
  surface.native = made.release();
  surface.stride = surface.width * 4;
  surface.bytes = uint64_t{surface.width} * surface.height * 4;
  return {};
}

vk::Result<void> upload_bgra(zyr_strovane_surface& surface, const uint8_t* pixels, size_t stride, uint32_t timeout_ms) {
  TextureSurface* target = texture_of(surface);
  ProducerGpu* gpu = surface.client->gpu;
  if (target == nullptr || gpu == nullptr) return vk::error("Strovane surface has no texture to write");
  // Only S_OK owns the mutex; a time-out or an abandoned mutex is a failure too.
  if (gpu->acquire_sync(*target->keyed_mutex, timeout_ms) != 0) {
    return vk::error("Producer write keyed mutex acquisition failed or timed out");
  }
  gpu->update(*target->texture, pixels, stride);
  bool released = !failed(gpu->release_sync(*target->keyed_mutex));
  gpu->flush();
  if (!released) return vk::error("Producer write keyed mutex release failed");
  return {};
}

void destroy_surface_resource(zyr_strovane_surface& surface) {
  delete texture_of(surface);
  surface.native = nullptr;
}

uintptr_t surface_resource(const zyr_strovane_surface& surface) {
  TextureSurface* texture = texture_of(surface);
  return texture == nullptr ? 0 : reinterpret_cast<uintptr_t>(native_of(texture->shared_handle));
}

}  // namespace zyr_strovane

extern "C" {

// The add-on never calls these on Windows; they hand out the surface's objects without a reference.
void* zyr_strovane_surface_native(zyr_strovane_surface* surface) {
  auto* texture = surface == nullptr ? nullptr : zyr_strovane::texture_of(*surface);
  return texture == nullptr ? nullptr : zyr_strovane::native_of(texture->texture);
}
void* zyr_strovane_surface_shared_handle(zyr_strovane_surface* surface) {
  auto* texture = surface == nullptr ? nullptr : zyr_strovane::texture_of(*surface);
  return texture == nullptr ? nullptr : zyr_strovane::native_of(texture->shared_handle);
}
void* zyr_strovane_surface_keyed_mutex(zyr_strovane_surface* surface) {
  auto* texture = surface == nullptr ? nullptr : zyr_strovane::texture_of(*surface);
  return texture == nullptr ? nullptr : zyr_strovane::native_of(texture->keyed_mutex);
}
void* zyr_strovane_device(zyr_strovane_client* client) {
  return client == nullptr || client->gpu == nullptr ? nullptr : client->gpu->device();
}

}  // extern "C"
