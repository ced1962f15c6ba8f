/*
 * Direct3D 11 helpers for the receiver's relay: finding an adapter by its formatted LUID,
 * describing and sharing BGRA textures, opening and checking a producer's shared texture, taking
 * and giving back a producer's keyed mutex, and tracking when submitted GPU work has finished.
 * Shared textures are opened on a per-thread validation device, which is replaced whenever a
 * texture comes from another adapter and is held as one reference until clear_validation_device. A
 * GPU completion always has an event query, plus a fence and a Win32 event where the device offers
 * ID3D11Device5. signal_gpu_completion arms them after queued work, and query_gpu_completion polls
 * the fence if it was signalled, otherwise the query.
 */
#include "d3d11_textures.hpp"

#include <dxgi1_2.h>

#include "gpu_text.hpp"
#include "platform.hpp"

namespace zyr_strovane {
namespace {

constexpr HRESULT invalid_argument = static_cast<HRESULT>(0x80070057);
constexpr HRESULT not_found = static_cast<HRESULT>(0x887A0002);    // DXGI_ERROR_NOT_FOUND
constexpr HRESULT unsupported = static_cast<HRESULT>(0x887A0004);  // DXGI_ERROR_UNSUPPORTED
constexpr HRESULT removed = static_cast<HRESULT>(0x887A0005);      // DXGI_ERROR_DEVICE_REMOVED
// Used only as the code reported when no time is left before the deadline, so AcquireSync is never
// called with a zero wait.
constexpr HRESULT wait_timeout = 0x102;

// The validation device of this thread, on the adapter of the last texture it validated; one
// reference, given back by clear_validation_device. A raw pointer: MinGW's emutls frees a thread's
// storage before it runs the thread's thread_local destructors, so a ComPtr here was released
// through freed memory when a thread that had touched it ended.
thread_local ID3D11Device1* validation_device = nullptr;

// Stores the device in validation_device only when every step succeeded, so a failure leaves the
// slot empty and the next open_shared_texture tries again.
bool make_validation_device(const std::string& adapter, std::string& error) {
  ComPtr<IDXGIAdapter1> found;
  HRESULT hr = find_adapter(adapter, found);
  if (hr == not_found) return adapter_error(adapter, error, "Shared texture adapter is unavailable", not_found);
  if (FAILED(hr)) return adapter_error(adapter, error, "Cannot enumerate shared texture adapters", hr);
  ComPtr<ID3D11Device> device;
  // Driver type UNKNOWN is required when an explicit adapter is passed. No context is requested
  // here; resource_dimensions fetches the immediate context when it needs one.
  hr = D3D11CreateDevice(found.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                         D3D11_SDK_VERSION, &device, nullptr, nullptr);
  if (FAILED(hr)) return adapter_error(adapter, error, "D3D11 hardware receiver unavailable", hr);
  ComPtr<ID3D11Device1> device1;
  hr = device.As(&device1);
  if (FAILED(hr)) return adapter_error(adapter, error, "D3D11.1 receiver unavailable", hr);
  // Detach hands the one reference to the raw pointer; clear_validation_device is what releases
  // it.
  validation_device = device1.Detach();
  return true;
}

bool has_keyed_mutex(ID3D11Texture2D* texture) {
  D3D11_TEXTURE2D_DESC description{};
  texture->GetDesc(&description);
  return (description.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0;
}

}  // namespace

// Enumerates adapters from index 0 until one's LUID, formatted like format_luid, equals
// adapter_id. An adapter whose GetDesc1 fails is skipped rather than reported. A new factory is
// made on each call.
HRESULT find_adapter(const std::string& adapter_id, ComPtr<IDXGIAdapter1>& found) {
  ComPtr<IDXGIFactory1> factory;
  HRESULT hr = CreateDXGIFactory1(IID_PPV_ARGS(&factory));
  if (FAILED(hr)) return hr;
  for (UINT index = 0;; ++index) {
    ComPtr<IDXGIAdapter1> candidate;
    hr = factory->EnumAdapters1(index, &candidate);
    if (FAILED(hr)) return hr;  // DXGI_ERROR_NOT_FOUND past the last one
    DXGI_ADAPTER_DESC1 description{};
    if (SUCCEEDED(candidate->GetDesc1(&description)) && format_luid(description.AdapterLuid) == adapter_id) {
      found = candidate;
      return S_OK;
    }
  }
}

// Usage stays DEFAULT (zero), with no bind, CPU or misc flags; each caller adds what its use
// needs, as make_readback does for staging.
D3D11_TEXTURE2D_DESC bgra_texture(uint32_t width, uint32_t height) {
  D3D11_TEXTURE2D_DESC description{};
  description.Width = width;
  description.Height = height;
  description.MipLevels = 1;
  description.ArraySize = 1;
  description.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  description.SampleDesc.Count = 1;
  return description;
}

D3D11_TEXTURE2D_DESC shared_bgra_texture(uint32_t width, uint32_t height) {
  D3D11_TEXTURE2D_DESC description = bgra_texture(width, height);
  description.Usage = D3D11_USAGE_DEFAULT;
  description.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  // An NT-handle share must be combined with a keyed mutex or plain sharing; here the keyed mutex
  // is what the relay's key-0 protocol relies on.
  description.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
  return description;
}

// On success `shared` is a new NT handle with read and write access, no security attributes and no
// name; the caller owns and closes it, as D3dTexture does through its WinHandle.
HRESULT share_texture(ID3D11Texture2D* texture, HANDLE& shared) {
  ComPtr<IDXGIResource1> resource;
  HRESULT hr = texture->QueryInterface(IID_PPV_ARGS(&resource));
  if (SUCCEEDED(hr)) {
    hr = resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr, &shared);
  }
  return hr;
}

std::string format_luid(const LUID& luid) {
  // HighPart is passed as signed and LowPart as unsigned; find_adapter, device_adapter and
  // resource_adapter all go through here, so their ids can be compared as strings.
  return format_adapter_id(static_cast<int32_t>(luid.HighPart), static_cast<uint32_t>(luid.LowPart));
}

// Returns an empty string for a null device or when any DXGI step fails; open_shared_texture then
// sees a mismatch and replaces the validation device.
std::string device_adapter(void* device) {
  if (device == nullptr) return {};
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC description{};
  if (FAILED(static_cast<ID3D11Device*>(device)->QueryInterface(IID_PPV_ARGS(&dxgi))) ||
      FAILED(dxgi->GetAdapter(&adapter)) || FAILED(adapter->GetDesc(&description))) {
    return {};
  }
  return format_luid(description.AdapterLuid);
}

// Asks DXGI which adapter created the shared handle without opening it; a zero handle or any
// failure gives an empty string.
std::string resource_adapter(uintptr_t resource) {
  ComPtr<IDXGIFactory2> factory;
  LUID luid{};
  if (resource == 0 || FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory))) ||
      FAILED(factory->GetSharedResourceAdapterLuid(reinterpret_cast<HANDLE>(resource), &luid))) {
    return {};
  }
  return format_luid(luid);
}

// Opens the handle on this thread's validation device for the adapter that owns it, reports
// whether the texture has a keyed mutex, and checks its shape against the frame. On a shape
// mismatch it returns false but leaves `texture` set, so callers can still give the producer's
// keyed mutex back.
bool open_shared_texture(uintptr_t handle, uint32_t width, uint32_t height, uint32_t stride, std::string& error,
                         std::string& adapter, bool* keyed_mutex, ComPtr<ID3D11Texture2D>& texture) {
  adapter = resource_adapter(handle);
  if (adapter.empty()) return hresult_error(error, "Cannot identify shared texture adapter", invalid_argument);
  // A texture from another adapter cannot be opened on this device, so the old device is dropped
  // and one is made for the new adapter.
  if (validation_device && device_adapter(validation_device) != adapter) clear_validation_device();
  if (!validation_device && !make_validation_device(adapter, error)) return false;
  HRESULT hr = validation_device->OpenSharedResource1(reinterpret_cast<HANDLE>(handle), IID_PPV_ARGS(&texture));
  if (FAILED(hr)) return adapter_error(adapter, error, "Shared texture is incompatible with receiver GPU", hr);
  D3D11_TEXTURE2D_DESC description{};
  texture->GetDesc(&description);
  if (keyed_mutex != nullptr) *keyed_mutex = (description.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0;
  TextureShape shape{description.Width, description.Height, static_cast<uint32_t>(description.Format),
                     description.MipLevels, description.ArraySize, description.SampleDesc.Count, description.MiscFlags};
  if (texture_fits_frame(shape, width, height, stride)) return true;
  error = "Shared D3D11 texture format, dimensions or sharing flags differ; adapter=" + adapter;
  return false;
}

// Validation only: opens the texture, waits up to the deadline for the producer to free key 0 and
// gives it straight back, then drops the texture. A shape error found earlier wins over a sync
// error.
vk::Result<SourceTexture> resource_dimensions(uintptr_t resource, uint32_t width, uint32_t height, uint32_t stride,
                                              std::chrono::steady_clock::time_point deadline) {
  ComPtr<ID3D11Texture2D> texture;
  SourceTexture found;
  std::string error;
  bool valid = open_shared_texture(resource, width, height, stride, error, found.adapter, &found.keyed_mutex, texture);
  // No texture means opening failed before there was anything to synchronise with.
  if (!texture) return valid ? vk::Result<SourceTexture>(found) : vk::error(error);
  // Waits until the producer has let the texture go with key 0, and leaves it free.
  std::string sync_error;
  if (!release_producer_keyed_mutex(texture.Get(), deadline, sync_error) && valid) {
    error = sync_error;
    valid = false;
  }
  texture.Reset();
  ComPtr<ID3D11DeviceContext> context;
  validation_device->GetImmediateContext(&context);
  // Submits whatever the validation device queued for this texture, including the keyed-mutex
  // release, before the result is returned.
  context->Flush();
  if (!valid) return vk::error(error);
  return found;
}

// Received textures are sized by their description; the receiver never asks for a byte count.
uint64_t resource_bytes(uintptr_t) { return 0; }

// Releases the thread's single reference and clears the pointer, so the next open creates a fresh
// device.
void clear_validation_device() {
  if (validation_device) validation_device->Release();
  validation_device = nullptr;
}

// A texture without a keyed mutex succeeds with holder.acquired left false, and callers then skip
// the release. The wait is the time left until the deadline as computed by keyed_mutex_wait_ms.
// AcquireSync reports abandonment and timeout as success codes, so anything other than S_OK counts
// as failure.
bool acquire_producer_keyed_mutex(ProducerKeyedMutex& holder, ID3D11Texture2D* texture,
                                  std::chrono::steady_clock::time_point deadline, std::string& error) {
  if (!has_keyed_mutex(texture)) return true;
  HRESULT hr = texture->QueryInterface(IID_PPV_ARGS(&holder.mutex));
  if (FAILED(hr)) return hresult_error(error, "Cannot access producer keyed mutex", hr);
  uint32_t wait_ms = keyed_mutex_wait_ms(deadline, std::chrono::steady_clock::now());
  if (wait_ms == 0) return hresult_error(error, "Producer keyed mutex acquisition timed out", wait_timeout);
  hr = holder.mutex->AcquireSync(0, wait_ms);
  if (hr != S_OK) return hresult_error(error, "Producer keyed mutex acquisition failed or timed out", hr);
  holder.acquired = true;
  return true;
}

// Acquires key 0 and releases it at once, which waits until the producer has let the texture go
// and leaves it free.
bool release_producer_keyed_mutex(ID3D11Texture2D* texture, std::chrono::steady_clock::time_point deadline,
                                  std::string& error) {
  ProducerKeyedMutex holder;
  if (!acquire_producer_keyed_mutex(holder, texture, deadline, error)) return false;
  if (!holder.acquired) return true;
  HRESULT hr = holder.mutex->ReleaseSync(0);
  if (FAILED(hr)) return hresult_error(error, "Cannot release producer keyed mutex", hr);
  return true;
}

// Does nothing if the slot already holds a completion. A fence is optional: E_NOTIMPL or
// DXGI_ERROR_UNSUPPORTED fall back to the query alone, while any other fence failure is an error.
bool create_relay_completion(ID3D11Device* device, ID3D11DeviceContext* context, std::unique_ptr<GpuCompletion>& slot,
                             std::string& error) {
  if (slot) return true;
  auto completion = std::make_unique<GpuCompletion>();
  D3D11_QUERY_DESC query{D3D11_QUERY_EVENT, 0};
  HRESULT hr = device->CreateQuery(&query, &completion->query);
  if (FAILED(hr)) return hresult_error(error, "Cannot create relay completion query", hr);
  ComPtr<ID3D11Device5> device5;
  if (SUCCEEDED(device->QueryInterface(IID_PPV_ARGS(&device5))) &&
      SUCCEEDED(context->QueryInterface(IID_PPV_ARGS(&completion->context)))) {
    hr = device5->CreateFence(0, D3D11_FENCE_FLAG_NONE, IID_PPV_ARGS(&completion->fence));
    if (FAILED(hr) && hr != E_NOTIMPL && hr != unsupported) {
      return hresult_error(error, "Cannot create relay completion fence", hr);
    }
  }
  // Without a fence the ID3D11DeviceContext4 is never used, so it is dropped. With a fence an
  // auto-reset, initially unsignalled event is made for SetEventOnCompletion.
  if (!completion->fence) completion->context.Reset();
  if (completion->fence) {
    completion->event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!completion->event) {
      return hresult_error(error, "Cannot create relay completion event", HRESULT_FROM_WIN32(GetLastError()));
    }
  }
  slot = std::move(completion);
  return true;
}

// Ends the query after everything queued so far, then signals the next fence value and arms the
// event for it. For example, fence_value 4 becomes 5, and the event fires when the fence reaches
// 5. The flush sends the work to the GPU so both markers can complete.
bool signal_gpu_completion(ID3D11DeviceContext* context, GpuCompletion& completion, std::string& error) {
  context->End(completion.query.Get());
  completion.pending = true;
  completion.fence_signaled = false;
  completion.event_armed = false;
  const char* failed = nullptr;
  HRESULT hr = S_OK;
  if (completion.fence) {
    hr = completion.context->Signal(completion.fence.Get(), ++completion.fence_value);
    if (FAILED(hr)) {
      failed = "Cannot signal GPU completion";
    } else {
      completion.fence_signaled = true;
      hr = completion.fence->SetEventOnCompletion(completion.fence_value, completion.event.get());
      completion.event_armed = SUCCEEDED(hr);
      if (FAILED(hr)) failed = "Cannot arm GPU completion event";
    }
  }
  context->Flush();
  // Returns true when nothing failed; otherwise the first failure's text goes into `error` and the
  // result is false.
  return failed == nullptr || hresult_error(error, failed, hr);
}

// Returns 1 when finished or not pending, 0 when still running, -1 on a query error and 2 when the
// device was removed; pending is cleared on 1 and 2. check_removal_first reports a removed device
// before anything is polled.
int query_gpu_completion(ID3D11Device* device, ID3D11DeviceContext* context, GpuCompletion& completion,
                         bool check_removal_first, std::string& error) {
  if (!completion.pending) return 1;
  if (check_removal_first && device->GetDeviceRemovedReason() != S_OK) {
    completion.pending = false;
    return 2;
  }
  bool device_removed = false;
  if (completion.fence_signaled) {
    uint64_t reached = completion.fence->GetCompletedValue();
    // A removed device reports UINT64_MAX as the fence's completed value.
    if (reached == UINT64_MAX) {
      device_removed = true;
    } else {
      // With fence_value 5 and the fence at 4, the work is still running, so the result is 0 and
      // the completion stays pending.
      if (reached < completion.fence_value) return 0;
      completion.pending = false;
      return 1;
    }
  } else {
    // DONOTFLUSH is enough because signal_gpu_completion already flushed after ending the query.
    HRESULT hr = context->GetData(completion.query.Get(), nullptr, 0, D3D11_ASYNC_GETDATA_DONOTFLUSH);
    if (hr == S_OK) {
      completion.pending = false;
      return 1;
    }
    device_removed = device->GetDeviceRemovedReason() != S_OK;
    if (!device_removed) {
      if (hr == S_FALSE) return 0;
      return hresult_error(error, "Cannot query GPU completion", hr), -1;
    }
  }
  completion.pending = false;
  hresult_error(error, "GPU device removed", removed);
  return 2;
}

}  // namespace zyr_strovane
