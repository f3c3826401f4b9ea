#pragma once

#include "http.h"

#include <nlohmann/json.hpp>

namespace web {

// An answer of the site's: status and a JSON body (text that is no valid
// UTF-8 replaced, never thrown on).
inline Response jsonAnswer(int status, const nlohmann::json& body)
{
    return Response{status, {{"Content-Type", "application/json"}},
                    body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace web
