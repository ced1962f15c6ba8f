// Answers for embedded assets, the whole head built once and the bytes shared, by cleaned path, method
// and origin. One per loop, used on its thread only; bounded by the limits in proxy_limits.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "response.hpp"

namespace vorkel::proxy {

class AssetAnswers {
 public:
  struct Answer {
    std::string head;
    std::shared_ptr<const std::string> body;  // none for HEAD
    std::shared_ptr<const MemoryFile> file = nullptr;  // the body's bytes in a memory file, for a large one
    std::string_view body_view() const { return body ? std::string_view(*body) : std::string_view(); }
  };
  std::shared_ptr<const Answer> find(std::string_view cleaned, bool head_only, const std::optional<std::string>& origin);
  // Builds the answer of `r` and keeps it when it is small enough.
  std::shared_ptr<const Answer> add(std::string_view cleaned, bool head_only, const std::optional<std::string>& origin,
                                    const Response& r);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::string_view key(std::string_view cleaned, bool head_only, const std::optional<std::string>& origin);
  std::unordered_map<std::string, std::shared_ptr<const Answer>, Hash, std::equal_to<>> answers_;
  std::size_t bytes_ = 0;
  std::string scratch_;
};

}  // namespace vorkel::proxy
