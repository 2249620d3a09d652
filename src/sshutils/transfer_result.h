#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tarvex {

// The result of a transfer: files copied, bytes copied and, on failure, why.
// Which fields are present is part of the result: a failed entry check has
// only `errinfo`, a folder walk only `count` and `size`.
struct TransferResult {
    std::optional<std::int64_t> count;
    std::optional<std::int64_t> size;
    std::optional<std::string> errinfo;

    static TransferResult failure(std::string text, bool with_totals = true) {
        TransferResult r;
        if (with_totals) {
            r.count = 0;
            r.size = 0;
        }
        r.errinfo = std::move(text);
        return r;
    }

    nlohmann::ordered_json to_json() const {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        if (count)
            j["count"] = *count;
        if (size)
            j["size"] = *size;
        if (errinfo)
            j["errinfo"] = *errinfo;
        return j;
    }
};

}  // namespace tarvex
