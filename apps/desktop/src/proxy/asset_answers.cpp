/*
 * Keeps finished answers for assets, keyed by cleaned path, HEAD versus GET and the request's
 * Origin, so a repeated request can reuse them. add builds the answer from a Response and stores
 * it unless it is too large. When the cache is full by count or bytes, add empties it first.
 */
#include "asset_answers.hpp"

#include "desktop/proxy_limits.hpp"

namespace vorkel::proxy {

// The key is built in the reused scratch_ buffer, so the returned view is valid only until the
// next call. add therefore copies it into a std::string.
std::string_view AssetAnswers::key(std::string_view cleaned, bool head_only, const std::optional<std::string>& origin) {
  scratch_.assign(cleaned);
  // The NUL ends the path before the method marker, giving keys like "app.js\0G".
  scratch_ += '\0';
  scratch_ += head_only ? 'H' : 'G';
  if (origin) scratch_.append("+").append(*origin);  // an empty Origin is not the same as none
  return scratch_;
}

std::shared_ptr<const AssetAnswers::Answer> AssetAnswers::find(std::string_view cleaned, bool head_only,
                                                               const std::optional<std::string>& origin) {
  const auto it = answers_.find(key(cleaned, head_only, origin));
  return it == answers_.end() ? nullptr : it->second;
}

std::shared_ptr<const AssetAnswers::Answer> AssetAnswers::add(std::string_view cleaned, bool head_only,
                                                              const std::optional<std::string>& origin,
                                                              const Response& r) {
  auto answer = std::make_shared<Answer>(Answer{response_head(r), r.shared_body, r.shared_file});
  const std::size_t size = answer->body_view().size();
  // An oversized answer is still returned for this request but never kept or counted.
  if (size > kMaxKeptAssetAnswer) return answer;
  // Full: start over rather than track use; the assets a page needs come straight back.
  if (answers_.size() >= kMaxAssetAnswers || bytes_ + size > kAssetAnswerBytes) {
    answers_.clear();
    bytes_ = 0;
  }
  bytes_ += size;
  answers_.insert_or_assign(std::string(key(cleaned, head_only, origin)), answer);
  return answer;
}

}  // namespace vorkel::proxy
