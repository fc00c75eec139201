#pragma once
// The one way the sharing operations reach the server: a JSON call with the default request
// (no extra headers, a read time-out of 10 seconds), its reply kept as an echo to skip.

#include <initializer_list>
#include <string>
#include <string_view>

#include "api/api.h"
#include "error/error.h"
#include "quilm/quilm.h"
#include "ravo/ravo.h"
#include "spaces/detail/spaces.h"

namespace quilm_core::spaces::detail {

// "/spaces/<space id>" followed by each part: a literal segment name as it stands, every id
// percent-encoded as one segment. `parts` alternates names and ids: {"members", user_id}.
inline std::string space_path(std::string_view space_id,
                              std::initializer_list<std::string_view> parts) {
    std::string path = "/spaces/" + api::encode_segment(space_id);
    bool is_id = false;
    for (std::string_view part : parts) {
        path += '/';
        path += is_id ? api::encode_segment(part) : std::string(part);
        is_id = !is_id;
    }
    return path;
}

// The call; on success its reply is also kept in `later` under `tag`.
inline Result<ravo::Value> call(quilm::Quilm& quilm, api::Method method, const std::string& path,
                                ravo::Value data, std::string_view tag, Followup& later) {
    api::ApiReq req;
    req.data = std::move(data);
    auto reply = QTRY(quilm.api->call<ravo::Value>(method, path, std::move(req)));
    later.echoes.emplace_back(reply, tag);
    return reply;
}

}  // namespace quilm_core::spaces::detail
