// The table preview's bounds and query, as the browsing service builds them, under the names the handlers know.
#pragma once

#include "services/browsing.hpp"

namespace cvx::api {

using services::kPreviewDefaultLimit;
using services::kPreviewFilterMaxBytes;
using services::kPreviewMaxLimit;

using services::buildFirebirdPreviewQuery;
using services::buildPreviewQueryWithFilter;
using services::isNumericPreviewType;
using services::previewFilterLiteral;

}  // namespace cvx::api
