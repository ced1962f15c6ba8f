// The receiver's GPU steps on Direct3D 11: copies into receiver-owned keyed-mutex textures on the
// presentation adapter, and the relay from another adapter through a staging texture. No step
// waits for submitted GPU work or for a keyed mutex of the receiver's own; only the producer's
// keyed mutex is waited for, up to the frame's deadline. Keyed mutexes always use key 0.
#include <windows.h>
#include <dxgi1_2.h>

#include "d3d11_textures.hpp"
#include "gpu_ops.hpp"
#include "gpu_text.hpp"
#include "platform.hpp"
#include "win_system.hpp"

namespace zyr_strovane {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

constexpr HRESULT not_found = static_cast<HRESULT>(0x887A0002);        // DXGI_ERROR_NOT_FOUND
constexpr HRESULT still_drawing = static_cast<HRESULT>(0x887A000A);    // DXGI_ERROR_WAS_STILL_DRAWING
// A zero-timeout AcquireSync returns WAIT_TIMEOUT while someone else holds the mutex;
// try_keyed_mutex reads this as busy rather than as failure.
constexpr HRESULT keyed_mutex_busy = static_cast<HRESULT>(WAIT_TIMEOUT);

// The presentation adapter's device and its immediate context. open_display_device creates it once
// per slot, and each D3dTexture keeps a shared_ptr to it, so the device outlives its textures.
struct D3dDevice final : RelayDevice {
  ComPtr<ID3D11Device1> device;
  ComPtr<ID3D11DeviceContext> context;
};

// Members go in reverse: the shared handle, the completion, the keyed mutex, the texture, the
// source, the device.
struct D3dTexture final : RelayTexture {
  // Members are still alive inside the destructor body, so a key still held by the receiver is
  // given back before the keyed mutex and texture are released. upload_step relies on this when it
  // drops a texture of the old size.
  ~D3dTexture() override {
    if (held) keyed_mutex->ReleaseSync(0);
  }
  std::shared_ptr<D3dDevice> device;
  ComPtr<ID3D11Texture2D> source;
  ComPtr<ID3D11Texture2D> target;
  ComPtr<IDXGIKeyedMutex> keyed_mutex;
  std::unique_ptr<GpuCompletion> completion;
  WinHandle shared_handle;
  // True while the receiver owns the target's key 0; set by try_keyed_mutex and cleared only by
  // copy_step once the GPU has finished.
  bool held = false;
  uint32_t phase = 2;  // 0 source attached, 1 GPU work submitted, 2 ready
  // Set when a step backs off because the target mutex was busy or the staging copy was still
  // running; cleared when a step goes ahead.
  bool waiting = false;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The last producer texture opened on the cross-adapter path, kept only when CompareObjectHandles
// exists, so a later frame with the same size, packed stride and kernel object reuses it instead
// of opening it again.
struct D3dSource final : RelaySource {
  ComPtr<ID3D11Device1> device;
  ComPtr<ID3D11Texture2D> texture;
  // Compared with each new frame's handle through same_object; holding a duplicate keeps the
  // object alive while it is cached.
  WinHandle handle;  // this process's own duplicate
  uint32_t width = 0;
  uint32_t height = 0;
};

// A CPU-readable staging copy on the producer's adapter. `source` keeps the producer texture
// referenced until release_readback sees the copy finished, and `device` decides whether a
// readback can be reused.
struct D3dReadback final : RelayReadback {
  ComPtr<ID3D11Device1> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<ID3D11Texture2D> source;
  ComPtr<ID3D11Texture2D> staging;
  std::unique_ptr<GpuCompletion> completion;
  uint32_t width = 0;
  uint32_t height = 0;
};

// wait_relay for the steps that report in text.
bool relay_going(const std::atomic<bool>& stop, TimePoint deadline, std::string& error) {
  auto going = wait_relay(stop, deadline);
  if (!going.ok()) error = going.error();
  return going.ok();
}

// Tries the receiver's own keyed mutex without waiting: 1 taken, 0 busy, -1 failed.
int try_keyed_mutex(D3dTexture& texture, const char* failure, std::string& error) {
  // A key already held counts as taken, so repeated steps on one texture never acquire twice.
  if (texture.held) return 1;
  // Zero timeout: the receiver never blocks on its own mutex. A busy result marks the texture
  // waiting and returns 0 so the caller retries later.
  HRESULT hr = texture.keyed_mutex->AcquireSync(0, 0);
  if (hr == keyed_mutex_busy) {
    texture.waiting = true;
    return 0;
  }
  // The comma expression records the failure text and yields -1.
  if (hr != S_OK) return hresult_error(error, failure, hr), -1;
  texture.held = true;
  return 1;
}

// Returns null if the texture's device lacks ID3D11Device1. stage_source uses this to build the
// readback on the device that opened the shared texture.
ComPtr<ID3D11Device1> device_of(ID3D11Texture2D* texture) {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11Device1> device1;
  texture->GetDevice(&device);
  if (device) device.As(&device1);
  return device1;
}

// Copies `source` into `destination` while `producer` holds the source's keyed mutex (if it has
// one), then signals completion. The producer's keyed mutex is given back whatever happened.
bool copy_and_give_back(ID3D11DeviceContext* context, ID3D11Texture2D* destination, ID3D11Texture2D* source,
                        GpuCompletion& completion, ProducerKeyedMutex& producer, std::string& error) {
  // CopyResource only queues the copy; ending the completion right after it makes the completion
  // cover the copy. The producer's key is given back only after both are queued.
  context->CopyResource(destination, source);
  bool signalled = signal_gpu_completion(context, completion, error);
  if (producer.acquired) {
    HRESULT hr = producer.mutex->ReleaseSync(0);
    // A release failure is reported only when signalling succeeded, so the earlier error text is
    // kept rather than overwritten.
    if (FAILED(hr) && signalled) return hresult_error(error, "Cannot release producer keyed mutex", hr);
  }
  return signalled;
}

// Does nothing when the slot already holds a device. The slot is filled only after the device and
// its 1.1 interface both succeed, so a failure leaves it empty for a later retry.
bool open_display_device(const std::string& presentation, std::shared_ptr<RelayDevice>& slot, std::string& error) {
  if (slot) return true;
  ComPtr<IDXGIAdapter1> found;
  HRESULT hr = find_adapter(presentation, found);
  // find_adapter returns DXGI_ERROR_NOT_FOUND when enumeration ran past the last adapter without a
  // LUID match.
  if (hr == not_found) return adapter_error(presentation, error, "Relay display adapter is unavailable", not_found);
  if (FAILED(hr)) return adapter_error(presentation, error, "Cannot enumerate relay display adapters", hr);
  auto made = std::make_shared<D3dDevice>();
  ComPtr<ID3D11Device> device;
  hr = D3D11CreateDevice(found.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                         D3D11_SDK_VERSION, &device, nullptr, &made->context);
  if (SUCCEEDED(hr)) hr = device.As(&made->device);
  if (FAILED(hr)) return adapter_error(presentation, error, "Cannot create relay display device", hr);
  slot = std::move(made);
  return true;
}

// Creates the keyed-mutex target on the presentation device, exports it as an NT handle and
// creates its completion. The slot is set only when all of these succeed; a partly built texture
// is destroyed with held false, so nothing is released twice.
bool make_relay_texture(const std::shared_ptr<D3dDevice>& device, uint32_t width, uint32_t height,
                        std::shared_ptr<RelayTexture>& slot, std::string& error) {
  auto made = std::make_shared<D3dTexture>();
  made->device = device;
  made->width = width;
  made->height = height;
  D3D11_TEXTURE2D_DESC description = shared_bgra_texture(width, height);
  HRESULT hr = device->device->CreateTexture2D(&description, nullptr, &made->target);
  if (FAILED(hr)) return hresult_error(error, "Cannot allocate relay display texture", hr);
  hr = made->target.As(&made->keyed_mutex);
  if (FAILED(hr)) return hresult_error(error, "Cannot access relay target keyed mutex", hr);
  HANDLE shared = nullptr;
  hr = share_texture(made->target.Get(), shared);
  if (FAILED(hr)) return hresult_error(error, "Cannot share relay display texture", hr);
  // The WinHandle owns the NT handle from here on; shared_handle() hands out the raw value without
  // giving up ownership.
  made->shared_handle.reset(shared);
  if (!create_relay_completion(device->device.Get(), device->context.Get(), made->completion, error)) return false;
  slot = std::move(made);
  return true;
}

// Checks stop and the deadline, then makes sure the device and a target of exactly this size
// exist. An existing target of another size is an error here, which is why upload_step retires
// such a target before calling.
bool open_relay_display(uint32_t width, uint32_t height, const std::string& presentation, TimePoint deadline,
                        const std::atomic<bool>& stop, std::shared_ptr<RelayDevice>& device_slot,
                        std::shared_ptr<RelayTexture>& texture_slot, std::string& error) {
  if (!relay_going(stop, deadline, error)) return false;
  // An empty presentation id means there is no display adapter to relay to.
  if (stop || presentation.empty()) {
    error = "Native texture relay requires both active adapters";
    return false;
  }
  if (!open_display_device(presentation, device_slot, error)) return false;
  if (texture_slot) {
    auto& texture = static_cast<D3dTexture&>(*texture_slot);
    if (texture.width == width && texture.height == height) return true;
    error = "Relay allocation changed without retirement";
    return false;
  }
  return make_relay_texture(std::static_pointer_cast<D3dDevice>(device_slot), width, height, texture_slot, error);
}

// Staging usage with CPU read access, on top of bgra_texture's empty bind flags. The slot is
// replaced only on success; the old readback and the source it referenced go with it.
bool make_readback(const ComPtr<ID3D11Device1>& device, uint32_t width, uint32_t height,
                   std::shared_ptr<RelayReadback>& slot, std::string& error) {
  auto made = std::make_shared<D3dReadback>();
  made->device = device;
  made->width = width;
  made->height = height;
  // The readback uses the immediate context of the device that opened the producer texture, shared
  // with any other user of that device.
  device->GetImmediateContext(&made->context);
  D3D11_TEXTURE2D_DESC description = bgra_texture(width, height);
  description.Usage = D3D11_USAGE_STAGING;
  description.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  HRESULT hr = device->CreateTexture2D(&description, nullptr, &made->staging);
  if (FAILED(hr)) return hresult_error(error, "Cannot allocate relay source staging", hr);
  if (!create_relay_completion(device.Get(), made->context.Get(), made->completion, error)) return false;
  slot = std::move(made);
  return true;
}

// Holds no state: everything lives in the device, texture, readback and source objects that
// callers keep in slots and pass back. The static_casts assume those objects were made by this
// class.
class D3d11GpuOps final : public GpuOps {
 public:
  vk::Result<SourceTexture> resource_dimensions(uintptr_t handle, uint32_t width, uint32_t height, uint32_t stride,
                                                TimePoint deadline) override {
    return zyr_strovane::resource_dimensions(handle, width, height, stride, deadline);
  }

  // A null texture or one without a completion counts as done. check_removal_first is true here,
  // so a removed device returns 2, which also counts as done; error text is discarded.
  bool gpu_completion_done(RelayTexture* texture) override {
    if (texture == nullptr) return true;
    auto& relay = static_cast<D3dTexture&>(*texture);
    if (!relay.completion) return true;
    std::string ignored;
    return query_gpu_completion(relay.device->device.Get(), relay.device->context.Get(), *relay.completion, true,
                                ignored) > 0;
  }

  // Returns the fence event only while a completion is pending with its event armed; otherwise
  // no_wait_handle, and the caller must poll instead.
  WaitHandle completion_event(RelayTexture& texture) override {
    return armed_event(static_cast<D3dTexture&>(texture).completion.get());
  }
  WaitHandle completion_event(RelayReadback& readback) override {
    return armed_event(static_cast<D3dReadback&>(readback).completion.get());
  }

  uintptr_t shared_handle(RelayTexture& texture) override {
    return reinterpret_cast<uintptr_t>(static_cast<D3dTexture&>(texture).shared_handle.get());
  }

  // The same-adapter path: ensures the display target, opens the producer's handle on the
  // presentation device and sets phase 0, so the next relay_copy copies from this source.
  vk::Result<void> open_relay_source(uintptr_t handle, uint32_t width, uint32_t height, const std::string& presentation,
                                     TimePoint deadline, const std::atomic<bool>& stop,
                                     std::shared_ptr<RelayDevice>& device,
                                     std::shared_ptr<RelayTexture>& texture) override {
    std::string error;
    if (!open_relay_display(width, height, presentation, deadline, stop, device, texture, error)) {
      return vk::error(error);
    }
    auto& relay = static_cast<D3dTexture&>(*texture);
    ComPtr<ID3D11Texture2D> source;
    HRESULT hr = relay.device->device->OpenSharedResource1(reinterpret_cast<HANDLE>(handle), IID_PPV_ARGS(&source));
    if (FAILED(hr)) return hresult_failure("Cannot open current relay source", hr);
    relay.source = std::move(source);
    VK_TRY(wait_relay(stop, deadline));
    relay.phase = 0;
    relay.waiting = false;
    return {};
  }

  // ok(true) when the target is ready, ok(false) to try again later, and an error for any failed
  // step.
  vk::Result<bool> relay_copy(RelayTexture& texture, const std::atomic<bool>& stop, TimePoint deadline) override {
    std::string error;
    int copied = copy_step(static_cast<D3dTexture&>(texture), stop, deadline, error);
    return step_result(copied, error);
  }

  vk::Result<SourceTexture> prepare_relay_source(uintptr_t handle, uint32_t width, uint32_t height, uint32_t stride,
                                                 std::shared_ptr<RelayReadback>& readback_slot,
                                                 std::shared_ptr<RelaySource>& source_slot,
                                                 TimePoint deadline) override {
    std::string error;
    SourceTexture found;
    if (!stage_source(handle, width, height, stride, readback_slot, source_slot, deadline, found, error)) {
      return vk::error(error);
    }
    return found;
  }

  // done 1 means finished and 2 means the device was removed; either way the producer texture
  // reference is dropped. Removal is an error unless forced. For example, force on a removed
  // device gives 2 with no message and returns ok(true); a copy still running returns ok(false)
  // and keeps the source.
  vk::Result<bool> release_readback(RelayReadback* readback, bool force) override {
    if (readback == nullptr) return true;
    auto& staged = static_cast<D3dReadback&>(*readback);
    std::string error;
    int done = query_gpu_completion(staged.device.Get(), staged.context.Get(), *staged.completion, force, error);
    if (done == 1 || done == 2) staged.source.Reset();
    if (done < 0 || (done == 2 && !force)) return vk::error(error);
    return done > 0;
  }

  vk::Result<bool> map_relay_readback(RelayReadback& readback, uint32_t width, uint32_t height,
                                      const std::string& presentation, std::shared_ptr<RelayDevice>& device,
                                      std::shared_ptr<RelayTexture>& texture, TimePoint deadline,
                                      const std::atomic<bool>& stop) override {
    std::string error;
    int started = upload_step(static_cast<D3dReadback&>(readback), width, height, presentation, device, texture,
                              deadline, stop, error);
    return step_result(started, error);
  }

 private:
  // The steps below speak the Direct3D helpers' language: 1 done, 0 not yet, -1 failed with `error`.
  static vk::Result<bool> step_result(int answer, const std::string& error) {
    if (answer < 0) return vk::error(error);
    return answer == 1;
  }
  static vk::Error hresult_failure(const std::string& message, HRESULT hr) {
    std::string error;
    hresult_error(error, message, hr);
    return vk::error(error);
  }

  // Phase 0 takes the target key without waiting, waits up to the deadline for the producer's key,
  // queues the copy and moves to phase 1. Phase 1 polls the completion and, once it has finished,
  // gives back the target key and moves to 2. Phase 2 returns 1 at once. For example, a free
  // target whose copy is still on the GPU returns 0, and the next call resumes at phase 1.
  int copy_step(D3dTexture& relay, const std::atomic<bool>& stop, TimePoint deadline, std::string& error) {
    if (!relay_going(stop, deadline, error)) return -1;
    ID3D11DeviceContext* context = relay.device->context.Get();
    if (relay.phase == 0) {
      int taken = try_keyed_mutex(relay, "Cannot acquire relay target keyed mutex", error);
      if (taken <= 0) return taken;
      if (!relay_going(stop, deadline, error)) return -1;
      ProducerKeyedMutex producer;
      if (!acquire_producer_keyed_mutex(producer, relay.source.Get(), deadline, error)) return -1;
      // Phase moves to 1 before the copy is queued, so later calls poll the completion instead of
      // copying again.
      relay.phase = 1;
      relay.waiting = false;
      if (!copy_and_give_back(context, relay.target.Get(), relay.source.Get(), *relay.completion, producer, error)) {
        return -1;
      }
    }
    if (relay.phase != 1) return 1;
    // No removal check first; a removed device returns 2, and that counts as a failure here with
    // "GPU device removed".
    int done = query_gpu_completion(relay.device->device.Get(), context, *relay.completion, false, error);
    if (done == 0) return 0;
    if (done != 1) return -1;
    // The target key goes back only after the completion reports the copy finished.
    HRESULT hr = relay.keyed_mutex->ReleaseSync(0);
    if (FAILED(hr)) return hresult_error(error, "Cannot release relay target keyed mutex", hr), -1;
    relay.held = false;
    relay.phase = 2;
    return 1;
  }

  bool stage_source(uintptr_t handle, uint32_t width, uint32_t height, uint32_t stride,
                    std::shared_ptr<RelayReadback>& readback_slot, std::shared_ptr<RelaySource>& source_slot,
                    TimePoint deadline, SourceTexture& found, std::string& error) {
    // Both aliases point into `found`; keyed_mutex is the address of a member, so it is never null
    // here.
    std::string& adapter = found.adapter;
    bool* keyed_mutex = &found.keyed_mutex;
    // Without CompareObjectHandles nothing is cached, and every frame is opened anew.
    CompareObjectHandlesCall compare = compare_object_handles();
    auto* cached = static_cast<D3dSource*>(source_slot.get());
    // The stride must be tightly packed, computed in 64 bits so it cannot overflow; width 1920
    // needs stride 7680. When compare is null, same_object is false, so nothing is ever reused.
    bool reuse = cached != nullptr && cached->width == width && cached->height == height &&
                 uint64_t{stride} == uint64_t{width} * 4 &&
                 same_object(cached->handle.get(), reinterpret_cast<HANDLE>(handle), compare);
    ComPtr<ID3D11Texture2D> texture;
    ComPtr<ID3D11Device1> device;
    if (reuse) {
      texture = cached->texture;
      device = cached->device;
      adapter = device_adapter(device.Get());
      if (keyed_mutex != nullptr) {
        D3D11_TEXTURE2D_DESC description{};
        texture->GetDesc(&description);
        *keyed_mutex = (description.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0;
      }
    } else {
      // On a shape mismatch the texture was already opened, so the producer's key is waited for
      // and given back before failing.
      if (!open_shared_texture(handle, width, height, stride, error, adapter, keyed_mutex, texture)) {
        std::string ignored;
        if (texture) release_producer_keyed_mutex(texture.Get(), deadline, ignored);
        return false;
      }
      // This is the thread's validation device, which opened the texture.
      device = device_of(texture.Get());
    }
    // A readback is made again for another size, and for another adapter's device.
    auto* current = static_cast<D3dReadback*>(readback_slot.get());
    // Devices are compared by interface pointer, so a texture from another adapter, or one opened
    // on a replaced validation device, gets a new readback.
    if (current == nullptr || current->width != width || current->height != height || current->device != device) {
      if (!make_readback(device, width, height, readback_slot, error)) return false;
    }
    auto& readback = static_cast<D3dReadback&>(*readback_slot);
    // Only freshly opened textures are cached, and only when CompareObjectHandles exists. The
    // duplicate handle belongs to this process and stays open for as long as the cache entry
    // lives.
    if (!reuse && compare != nullptr) {
      HANDLE duplicate = nullptr;
      if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(handle), GetCurrentProcess(), &duplicate, 0,
                           FALSE, DUPLICATE_SAME_ACCESS)) {
        return hresult_error(error, "Cannot retain relay source handle", HRESULT_FROM_WIN32(GetLastError()));
      }
      auto made = std::make_shared<D3dSource>();
      made->handle.reset(duplicate);
      made->texture = texture;
      made->device = device;
      made->width = width;
      made->height = height;
      source_slot = std::move(made);
    }
    // Keeps the producer texture referenced while the staging copy may still be running;
    // release_readback drops it.
    readback.source = texture;
    ProducerKeyedMutex producer;
    // Waits up to the deadline for the producer's key 0, queues the copy into staging and gives
    // the key back.
    if (!acquire_producer_keyed_mutex(producer, texture.Get(), deadline, error)) return false;
    return copy_and_give_back(readback.context.Get(), readback.staging.Get(), texture.Get(), *readback.completion,
                              producer, error);
  }

  // Retires an old-size target only once its key can be taken at once; resetting it runs the
  // destructor, which gives the key back. It then ensures the target, takes its key and uploads
  // the mapped staging pixels. Returns 1 when the upload is queued, 0 to retry and -1 on failure.
  int upload_step(D3dReadback& staged, uint32_t width, uint32_t height, const std::string& presentation,
                  std::shared_ptr<RelayDevice>& device, std::shared_ptr<RelayTexture>& texture, TimePoint deadline,
                  const std::atomic<bool>& stop, std::string& error) {
    if (texture) {
      auto& old = static_cast<D3dTexture&>(*texture);
      if (old.width != width || old.height != height) {
        int taken = try_keyed_mutex(old, "Cannot retire relay target keyed mutex", error);
        if (taken <= 0) return taken;
        texture.reset();  // gives the keyed mutex back
      }
    }
    if (!open_relay_display(width, height, presentation, deadline, stop, device, texture, error)) return -1;
    auto& relay = static_cast<D3dTexture&>(*texture);
    int taken = try_keyed_mutex(relay, "Cannot acquire relay target keyed mutex", error);
    if (taken <= 0) return taken;
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // DO_NOT_WAIT makes Map fail with DXGI_ERROR_WAS_STILL_DRAWING while the staging copy is still
    // on the GPU, instead of blocking. The target key stays held across such retries.
    HRESULT hr = staged.context->Map(staged.staging.Get(), 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped);
    if (hr == still_drawing) {
      relay.waiting = true;
      return 0;
    }
    if (FAILED(hr)) return hresult_error(error, "Cannot map staged relay", hr), -1;
    int result = -1;
    // When stop is set or the deadline has passed, the result stays -1, but the staging texture is
    // still unmapped below.
    if (relay_going(stop, deadline, error)) {
      relay.phase = 1;
      relay.waiting = false;
      ID3D11DeviceContext* context = relay.device->context.Get();
      // Uses the row pitch from the mapping, which may be larger than width times 4, and covers
      // the whole subresource since no box is given.
      context->UpdateSubresource(relay.target.Get(), 0, nullptr, mapped.pData, mapped.RowPitch, 0);
      // Phase 1 hands the rest to copy_step, which polls this completion and gives back the target
      // key.
      result = signal_gpu_completion(context, *relay.completion, error) ? 1 : -1;
    }
    // Reached on every path after a successful Map, so staging never stays mapped.
    staged.context->Unmap(staged.staging.Get(), 0);
    return result;
  }

  static WaitHandle armed_event(GpuCompletion* completion) {
    // Returns no_wait_handle unless a completion is pending with its event armed; only then can
    // the caller wait on the fence event instead of polling.
    if (completion == nullptr || !completion->pending || !completion->event_armed) return no_wait_handle;
    return reinterpret_cast<WaitHandle>(completion->event.get());
  }
};

}  // namespace

// One shared instance, created on first call under the language's thread-safe static
// initialisation; the class holds no state of its own.
std::shared_ptr<GpuOps> platform_gpu_ops() {
  static const std::shared_ptr<GpuOps> operations = std::make_shared<D3d11GpuOps>();
  return operations;
}

}  // namespace zyr_strovane
