// Direct3D 11 shared textures and adapters: validation of received textures on a per-thread
// device of their adapter, the producer's keyed-mutex helpers and the completion record with which
// the receiver learns that its own GPU copies have finished. Nothing here throws.
#pragma once

#include <windows.h>
#include <d3d11_4.h>
#include <wrl/client.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "win_handle.hpp"

namespace zyr_strovane {

// The add-on stands on platform/base alone, below the shell's COM toolkit, and makes no COM object of
// its own: it holds D3D references only, in WRL's ComPtr (mingw-w64 ships wrl/client.h).
using Microsoft::WRL::ComPtr;

std::string format_luid(const LUID& luid);

// The adapter whose id text is `adapter_id`: S_OK, DXGI_ERROR_NOT_FOUND past the last one, or the
// failure of the factory or the enumeration.
HRESULT find_adapter(const std::string& adapter_id, ComPtr<IDXGIAdapter1>& found);

// One BGRA image of the given size: one level, one layer, one sample. Usage and flags are the caller's.
D3D11_TEXTURE2D_DESC bgra_texture(uint32_t width, uint32_t height);
// bgra_texture to render into and hand to another process: shader resource and render target,
// shared by NT handle with a keyed mutex.
D3D11_TEXTURE2D_DESC shared_bgra_texture(uint32_t width, uint32_t height);
// A new NT handle to `texture` with read and write access, no name and no security attributes.
HRESULT share_texture(ID3D11Texture2D* texture, HANDLE& shared);

// The validation part of resource_dimensions. `texture` gets the opened texture whenever it
// could be opened, also when validation fails.
bool open_shared_texture(uintptr_t handle, uint32_t width, uint32_t height, uint32_t stride, std::string& error,
                         std::string& adapter, bool* keyed_mutex, ComPtr<ID3D11Texture2D>& texture);

struct ProducerKeyedMutex {
  ComPtr<IDXGIKeyedMutex> mutex;
  bool acquired = false;
};
// Takes the texture's keyed mutex with key 0 before the deadline; succeeds at once without one.
bool acquire_producer_keyed_mutex(ProducerKeyedMutex& holder, ID3D11Texture2D* texture,
                                  std::chrono::steady_clock::time_point deadline, std::string& error);
// Takes the keyed mutex with key 0 and gives it back at once; true without one.
bool release_producer_keyed_mutex(ID3D11Texture2D* texture, std::chrono::steady_clock::time_point deadline,
                                  std::string& error);

struct GpuCompletion {
  ComPtr<ID3D11Fence> fence;
  ComPtr<ID3D11DeviceContext4> context;
  ComPtr<ID3D11Query> query;
  WinHandle event;
  uint64_t fence_value = 0;
  bool pending = false;
  bool fence_signaled = false;
  bool event_armed = false;
};

// Does nothing when `slot` is filled.
bool create_relay_completion(ID3D11Device* device, ID3D11DeviceContext* context, std::unique_ptr<GpuCompletion>& slot,
                             std::string& error);
// After GPU work was submitted on `context`.
bool signal_gpu_completion(ID3D11DeviceContext* context, GpuCompletion& completion, std::string& error);
// 1 complete (or nothing pending), 0 still running, -1 failed, 2 device removed.
int query_gpu_completion(ID3D11Device* device, ID3D11DeviceContext* context, GpuCompletion& completion,
                         bool check_removal_first, std::string& error);

}  // namespace zyr_strovane
