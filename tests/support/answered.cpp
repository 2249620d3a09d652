/*
 * Round-trips a result through its reply text; invalid JSON there throws parse_error.
 */
#include "support/answered.h"

#include "tools/json_text.h"

namespace tarvex::test {

nlohmann::ordered_json answered(const nlohmann::ordered_json& result) {
    return nlohmann::ordered_json::parse(to_reply_text(result));
}

}  // namespace tarvex::test
