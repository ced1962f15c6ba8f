// System calls of the Windows layer that its callers take as parameters, so that the paths the
// system rarely takes (a failing random source, a system without CompareObjectHandles) are tried.
#pragma once

#include <windows.h>

#include <string>

#include <vk/result.hpp>

namespace zyr_strovane {

// Fills `count` bytes; an NTSTATUS, 0 on success. token() uses BCryptGenRandom with the
// system-preferred generator.
using RandomSource = LONG (*)(PUCHAR bytes, ULONG count);
// 64 lower-case hex characters of 32 bytes of `source`; fails with "Cannot generate render
// authentication secret" (its NTSTATUS as the code) when the source fails.
vk::Result<std::string> token_from(RandomSource source);

using CompareObjectHandlesCall = BOOL(WINAPI*)(HANDLE first, HANDLE second);
// CompareObjectHandles, looked up in KernelBase.dll once per process; null where the system has
// none (before Windows 10).
CompareObjectHandlesCall compare_object_handles();
// Whether two handles name one kernel object. Without the call nothing can be told and the answer
// is false: a caller then opens every handle anew and keeps nothing for a later comparison.
bool same_object(HANDLE first, HANDLE second, CompareObjectHandlesCall compare = compare_object_handles());

}  // namespace zyr_strovane
