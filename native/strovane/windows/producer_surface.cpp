// The producer's shared surfaces on Windows: keyed-mutex B8G8R8A8 textures shared by NT handles,
// made on the client's device and written from the CPU under the keyed mutex.
#include <windows.h>
#include <d3d11_1.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <stdexcept>

#include "platform.hpp"
#include "producer.hpp"
#include "win_handle.hpp"

namespace zyr_strovane {
namespace {

using Microsoft::WRL::ComPtr;

// What surface.native points to.
struct TextureSurface {
  ComPtr<ID3D11Texture2D> texture;
  ComPtr<IDXGIKeyedMutex> keyed_mutex;
  WinHandle shared_handle;
};

TextureSurface* texture_of(const zyr_strovane_surface& surface) { return static_cast<TextureSurface*>(surface.native); }

ID3D11Device* device_of(const zyr_strovane_client& client) { return static_cast<ID3D11Device*>(client.device); }

}  // namespace

void producer_hello(zyr_strovane_client& client, void* device, Packet& hello) {
  ComPtr<ID3D11Device> used(static_cast<ID3D11Device*>(device));
  ComPtr<ID3D11DeviceContext> context;
  if (used) {
    used->GetImmediateContext(&context);
  } else if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                                      0, D3D11_SDK_VERSION, &used, nullptr, &context))) {
    throw std::runtime_error("D3D11 hardware device unavailable");
  }
  client.device = used.Detach();
  client.context = context.Detach();
  std::string adapter = device_adapter(client.device);
  if (adapter.size() < sizeof hello.text) set_text(hello, adapter);
  hello.flags = keyed_mutex_textures | transferable_tx | producer_local_handles;
}

void release_producer_device(zyr_strovane_client& client) {
  if (client.context != nullptr) static_cast<ID3D11DeviceContext*>(client.context)->Release();
  if (client.device != nullptr) device_of(client)->Release();
  client.context = nullptr;
  client.device = nullptr;
}

uint64_t surface_request_bytes(uint32_t width, uint32_t height) { return uint64_t{width} * height * 4; }

bool create_surface_resource(zyr_strovane_surface& surface, std::string& error) {
  destroy_surface_resource(surface);  // what an earlier failed attempt left
  ID3D11Device* device = device_of(*surface.client);
  auto made = std::make_unique<TextureSurface>();
  D3D11_TEXTURE2D_DESC description{};
  description.Width = surface.width;
  description.Height = surface.height;
  description.MipLevels = 1;
  description.ArraySize = 1;
  description.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  description.SampleDesc.Count = 1;
  description.Usage = D3D11_USAGE_DEFAULT;
  description.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  description.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
  if (device == nullptr || FAILED(device->CreateTexture2D(&description, nullptr, &made->texture))) {
    error = "D3D11 shared texture allocation failed";
    return false;
  }
  if (FAILED(made->texture.As(&made->keyed_mutex))) {
    error = "DXGI producer keyed mutex unavailable";
    return false;
  }
  ComPtr<IDXGIResource1> resource;
  HANDLE shared = nullptr;
  if (FAILED(made->texture.As(&resource)) ||
      FAILED(resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr,
                                          &shared))) {
    error = "DXGI shared handle creation failed";
    return false;
  }
  made->shared_handle.reset(shared);
  surface.native = made.release();
  surface.stride = surface.width * 4;
  surface.bytes = uint64_t{surface.width} * surface.height * 4;
  return true;
}

bool upload_bgra(zyr_strovane_surface& surface, const uint8_t* pixels, size_t stride, uint32_t timeout_ms) {
  TextureSurface* target = texture_of(surface);
  auto* context = static_cast<ID3D11DeviceContext*>(surface.client->context);
  if (target == nullptr || context == nullptr) return false;
  if (target->keyed_mutex->AcquireSync(0, timeout_ms) != S_OK) {
    surface.client->last_error = "Producer write keyed mutex acquisition failed or timed out";
    return false;
  }
  context->UpdateSubresource(target->texture.Get(), 0, nullptr, pixels, static_cast<UINT>(stride), 0);
  bool released = SUCCEEDED(target->keyed_mutex->ReleaseSync(0));
  context->Flush();
  if (!released) surface.client->last_error = "Producer write keyed mutex release failed";
  return released;
}

void destroy_surface_resource(zyr_strovane_surface& surface) {
  delete texture_of(surface);
  surface.native = nullptr;
}

uintptr_t surface_resource(const zyr_strovane_surface& surface) {
  TextureSurface* texture = texture_of(surface);
  return texture == nullptr ? 0 : reinterpret_cast<uintptr_t>(texture->shared_handle.get());
}

}  // namespace zyr_strovane

extern "C" {

void* zyr_strovane_surface_native(zyr_strovane_surface* surface) {
  auto* texture = surface == nullptr ? nullptr : zyr_strovane::texture_of(*surface);
  return texture == nullptr ? nullptr : texture->texture.Get();
}
void* zyr_strovane_surface_shared_handle(zyr_strovane_surface* surface) {
  auto* texture = surface == nullptr ? nullptr : zyr_strovane::texture_of(*surface);
  return texture == nullptr ? nullptr : texture->shared_handle.get();
}
void* zyr_strovane_surface_keyed_mutex(zyr_strovane_surface* surface) {
  auto* texture = surface == nullptr ? nullptr : zyr_strovane::texture_of(*surface);
  return texture == nullptr ? nullptr : texture->keyed_mutex.Get();
}
void* zyr_strovane_device(zyr_strovane_client* client) { return client == nullptr ? nullptr : client->device; }

}  // extern "C"
