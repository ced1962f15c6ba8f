// The packaged front-end as backends serve it under the app's scheme.
#pragma once

#include <webshell/app.hpp>

#include <string>

namespace webshell {

// The answer to a request for `path` ("/" for the root): the asset with its media type, and the
// program's CSP on HTML documents; 404 "not found" when the resolver has no such file (or fails).
SchemeResponse asset_response(const Context& context, const std::string& path);

}  // namespace webshell
