/*
 * Joins route suffixes to the API prefix and puts a server URL in front.
 */
#include "shared/api/varnel_api_routes.h"

#include <algorithm>

#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Api {

std::string VarnelApiRoutes::Route(std::string_view suffix) {
  // The check runs before front(), so front() is never called on an empty suffix.
  if (Base::IsBlank(suffix)) throw Diagnostics::ArgumentError("suffix is required.");
  std::string path(kApiPrefix);
  if (suffix.front() != '/') path.push_back('/');
  path.append(suffix);
  return path;
}

std::string VarnelApiRoutes::Url(std::string_view server_url, std::string_view suffix) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return std::string(server_url) + Route(suffix);
}

}  // namespace Varnel::Shared::Api
