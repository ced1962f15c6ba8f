// Large copies split across threads: one thread cannot use the memory bandwidth that a frame of
// tens of megabytes needs. Small copies stay on the calling thread. Any thread; never throws.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyr_strovane {

// `rows` rows of `row_bytes` each, `to_stride` and `from_stride` apart.
void copy_rows(uint8_t* to, size_t to_stride, const uint8_t* from, size_t from_stride, size_t row_bytes, size_t rows);

}  // namespace zyr_strovane
