// The Windows producer's graphics calls on Direct3D 11 and DXGI.
#include <windows.h>
#include <d3d11_1.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include "d3d11_textures.hpp"
#include "platform.hpp"
#include "producer_gpu.hpp"
#include "win_handle.hpp"

namespace zyr_strovane {
namespace {

using Microsoft::WRL::ComPtr;

// One COM reference.
template <typename Interface>
class ComObject final : public GpuObject {
 public:
  // Holds one COM reference and releases it when the GpuObject is destroyed.
  explicit ComObject(ComPtr<Interface> held) : object(std::move(held)) {}
  void* native() const override { return object.Get(); }
  Interface* get() const { return object.Get(); }

 private:
  ComPtr<Interface> object;
};

class HandleObject final : public GpuObject {
 public:
  // Owns the shared NT handle, which WinHandle closes with the object.
  explicit HandleObject(HANDLE value) : handle(value) {}
  void* native() const override { return handle.get(); }

 private:
  WinHandle handle;
};

// Every object this form is given was made by it.
ID3D11Texture2D* texture_of(GpuObject& object) { return static_cast<ComObject<ID3D11Texture2D>&>(object).get(); }
// Unchecked downcast: the object must come from keyed_mutex, just as texture_of's must come from
// create_texture.
IDXGIKeyedMutex* mutex_of(GpuObject& object) { return static_cast<ComObject<IDXGIKeyedMutex>&>(object).get(); }

class D3D11ProducerGpu final : public ProducerGpu {
 public:
  D3D11ProducerGpu(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context)
      : rendering_device(std::move(device)), immediate_context(std::move(context)) {}
  // The immediate context is released before the device that made it.
  ~D3D11ProducerGpu() override {
    immediate_context.Reset();
    rendering_device.Reset();
  }

  void* device() const override { return rendering_device.Get(); }
  std::string adapter() const override { return device_adapter(rendering_device.Get()); }

  // The HRESULT is returned as the int32 result; texture is set only on success and is left as it
  // was otherwise.
  int32_t create_texture(uint32_t width, uint32_t height, std::unique_ptr<GpuObject>& texture) override {
    D3D11_TEXTURE2D_DESC description = shared_bgra_texture(width, height);
    ComPtr<ID3D11Texture2D> made;
    HRESULT hr = rendering_device->CreateTexture2D(&description, nullptr, &made);
    if (SUCCEEDED(hr)) texture = std::make_unique<ComObject<ID3D11Texture2D>>(std::move(made));
    return hr;
  }

  int32_t keyed_mutex(GpuObject& texture, std::unique_ptr<GpuObject>& mutex) override {
    ComPtr<IDXGIKeyedMutex> made;
    HRESULT hr = texture_of(texture)->QueryInterface(IID_PPV_ARGS(&made));
    if (SUCCEEDED(hr)) mutex = std::make_unique<ComObject<IDXGIKeyedMutex>>(std::move(made));
    return hr;
  }

  int32_t share(GpuObject& texture, std::unique_ptr<GpuObject>& handle) override {
    HANDLE shared = nullptr;
    HRESULT hr = share_texture(texture_of(texture), shared);
    if (SUCCEEDED(hr)) handle = std::make_unique<HandleObject>(shared);
    return hr;
  }

  // Key 0 on both sides: acquire and release always use the same key.
  int32_t acquire_sync(GpuObject& mutex, uint32_t timeout_ms) override {
    return mutex_of(mutex)->AcquireSync(0, timeout_ms);
  }
  int32_t release_sync(GpuObject& mutex) override { return mutex_of(mutex)->ReleaseSync(0); }

  void update(GpuObject& texture, const uint8_t* pixels, size_t stride) override {
    // The whole first subresource is replaced; stride is the source row pitch, and the depth pitch
    // of 0 suits a 2D texture.
    immediate_context->UpdateSubresource(texture_of(texture), 0, nullptr, pixels, static_cast<UINT>(stride), 0);
  }
  void flush() override { immediate_context->Flush(); }

 private:
  ComPtr<ID3D11Device> rendering_device;
  ComPtr<ID3D11DeviceContext> immediate_context;
};

}  // namespace

std::unique_ptr<ProducerGpu> open_producer_gpu(void* given) {
  // ComPtr takes its own reference here, so the caller keeps its own reference to the given
  // device.
  ComPtr<ID3D11Device> device(static_cast<ID3D11Device*>(given));
  ComPtr<ID3D11DeviceContext> context;
  if (device) {
    device->GetImmediateContext(&context);
  } else if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                                      0, D3D11_SDK_VERSION, &device, nullptr, &context))) {
    return nullptr;
  }
  return std::make_unique<D3D11ProducerGpu>(std::move(device), std::move(context));
}

}  // namespace zyr_strovane
