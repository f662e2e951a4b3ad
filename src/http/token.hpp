// The per-run API token that every client of the backend presents.
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace cvx::http {

// Whether the presented token equals the expected one, in a time that does not depend on where they
// differ; an empty expected token matches nothing.
bool TokenMatches(std::string_view presented, std::string_view expected);

// The token of an "Authorization: Bearer <token>" header (scheme in any letter case), or "" when the
// header is absent or of another form.
std::string BearerToken(const Request& request);

}  // namespace cvx::http
